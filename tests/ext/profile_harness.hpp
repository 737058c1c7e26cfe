#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/app_harness.hpp"
#include "support/scoped_env.hpp"

namespace kavra::test {

inline std::optional<std::string> current_env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The program as a user starts it: HOME is the harness's temporary folder and KAVRA_HOME is
// unset, so the home folder is HOME/.kavra. HOME, CLAUDE_CONFIG_DIR and APPDATA come back
// after the test.
class ProfileHarness {
public:
    explicit ProfileHarness(AppHarness::Options options = {})
    {
        auto before = std::move(options.before_start);
        options.before_start = [before](const std::filesystem::path& dir) {
            ::setenv("HOME", dir.c_str(), 1);
            ::unsetenv("KAVRA_HOME");
            if (before)
                before(dir);
        };
        harness_ = std::make_unique<AppHarness>(std::move(options));
    }

    AppHarness& app() { return *harness_; }
    const std::filesystem::path& profile() const { return harness_->home(); }
    std::filesystem::path kavra_home() const { return harness_->home() / ".kavra"; }
    Outcome invoke(const std::string& command, Json args = Json::object())
    {
        return harness_->invoke(command, std::move(args));
    }

private:
    ScopedEnv home_{"HOME", current_env("HOME")};
    ScopedEnv claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
    ScopedEnv appdata_{"APPDATA", std::nullopt};
    std::unique_ptr<AppHarness> harness_;
};

}  // namespace kavra::test
