#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavra::llm {

// The secrets among `secrets` that appear in any of `texts`; a secret counts with and without
// the white space around it (the code trims keys before it uses them).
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
        if (core.empty())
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
// output is written out again afterwards, so nothing is lost. Tests of this fixture must not
// capture the standard error stream themselves.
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
            secrets = secrets_;
        }
        texts.push_back(err);
        EXPECT_FALSE(secrets.empty()) << "a key-hygiene test without a key checks nothing";
        for (const auto& leaked : leaked_secrets(secrets, texts))
            ADD_FAILURE() << "secret shown to the user or the log: " << leaked;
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
};

}  // namespace kavra::llm
