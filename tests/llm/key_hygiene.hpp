#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavra::llm {

// The secrets among `secrets` that appear in any of `texts`; a secret counts with and without
// the white space around it (the code trims keys before it uses them). Secrets shorter than 6
// bytes are not looked for: the program masks only keys of 6 bytes or more, and a shorter one
// would be found in unrelated text.
inline std::vector<std::string> leaked_secrets(const std::vector<std::string>& secrets,
                                               const std::vector<std::string>& texts)
{
    std::vector<std::string> leaked;
    for (const auto& secret : secrets) {
        std::string_view core = secret;
        while (!core.empty() && (core.front() == ' ' || core.front() == '\t' || core.front() == '\n'))
            core.remove_prefix(1);
        while (!core.empty() && (core.back() == ' ' || core.back() == '\t' || core.back() == '\n'))
            core.remove_suffix(1);
        if (core.size() < 6)
            continue;
        for (const auto& text : texts) {
            if (text.find(core) != std::string::npos) {
                leaked.push_back(std::string(core));
                break;
            }
        }
    }
    return leaked;
}

// Keeps API keys and session tokens out of everything the model layer shows. A test takes its
// secrets from `key` (or names them with `watch`), hands every event, reply and message it
// received to `record`, and when it ends the recorded texts and all that was written to the
// standard error stream during the test are searched for each secret. The captured error
// output is written out again afterwards, so nothing is lost. Tests of this fixture read the
// standard error stream through `take_stderr`, never by capturing it themselves.
class KeyHygieneTest : public ::testing::Test {
protected:
    void SetUp() override { ::testing::internal::CaptureStderr(); }

    void TearDown() override
    {
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::fputs(err.c_str(), stderr);
        std::vector<std::string> texts;
        std::vector<std::string> secrets;
        {
            std::lock_guard held(mutex_);
            texts = recorded_;
            texts.push_back(taken_stderr_);
            secrets = secrets_;
        }
        texts.push_back(err);
        for (const auto& leaked : leaked_secrets(secrets, texts))
            ADD_FAILURE() << "secret shown to the user or the log: " << leaked;
    }

    // What was written to the standard error stream since the test started or since the last
    // call; the capture goes on, and the text still takes part in the final search.
    std::string take_stderr()
    {
        std::string err = ::testing::internal::GetCapturedStderr();
        {
            std::lock_guard held(mutex_);
            taken_stderr_ += err;
        }
        ::testing::internal::CaptureStderr();
        return err;
    }

    // A key of the test, watched from now on.
    std::string key(std::string_view name)
    {
        std::string made = "sk-" + std::string(name) + "-7f3a9c1e";
        watch(made);
        return made;
    }

    void watch(std::string secret)
    {
        std::lock_guard held(mutex_);
        secrets_.push_back(std::move(secret));
    }

    void record(std::string text)
    {
        std::lock_guard held(mutex_);
        recorded_.push_back(std::move(text));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> secrets_;
    std::vector<std::string> recorded_;
    std::string taken_stderr_;
};

}  // namespace kavra::llm
