#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/app_harness.hpp"
#include "support/remote/test_sshd.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "core/shell_quote.hpp"
#include "workspace/ssh_tools.hpp"

// The git panel's tests run Debian's real git on repositories made in temporary folders, with
// a home folder and configuration of their own, through the real dispatcher.
namespace kavra::test {

namespace fs = std::filesystem;

// A `git` placed first on PATH that counts its runs into GIT_WRAP_LOG (a line each) and then
// runs the real one. GIT_WRAP_MODE "silent" makes it exit 1 without a word, "kill" kills it
// with SIGKILL; while the file GIT_WRAP_GATE exists it holds before starting git.
inline constexpr const char* git_wrapper_script = R"(#!/bin/sh
[ -n "$GIT_WRAP_LOG" ] && printf '%s\n' "$*" >>"$GIT_WRAP_LOG"
case "$GIT_WRAP_MODE" in
silent) exit 1 ;;
kill) kill -9 $$ ;;
esac
while [ -n "$GIT_WRAP_GATE" ] && [ -e "$GIT_WRAP_GATE" ]; do sleep 0.01; done
exec /usr/bin/git "$@"
)";

class GitFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        sshd_ = shared_sshd(why);
        ASSERT_NE(sshd_, nullptr) << why;
        // The blocking runner reads the tools stored first in the process: these (stored before
        // any test by the program's environment, remote_files_panel_test.cpp), not the ones a
        // harness locates.
        workspace::store_remote_tools(sshd_->tools());
        ASSERT_EQ(workspace::stored_remote_tools()->config_file, sshd_->tools().config_file);
        fs::create_directories(dir_ / "home/.config");
        fs::create_directories(dir_ / "bin");
        write_file(dir_ / "bin/git", git_wrapper_script);
        fs::permissions(dir_ / "bin/git", fs::perms::owner_all);
        env_.push_back(std::make_unique<ScopedEnv>("HOME", (dir_ / "home").string()));
        env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir_ / "home/.config").string()));
        env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
        env_.push_back(std::make_unique<ScopedEnv>("GIT_AUTHOR_NAME", "A U"));
        env_.push_back(std::make_unique<ScopedEnv>("GIT_AUTHOR_EMAIL", "a@x.test"));
        env_.push_back(std::make_unique<ScopedEnv>("GIT_COMMITTER_NAME", "A U"));
        env_.push_back(std::make_unique<ScopedEnv>("GIT_COMMITTER_EMAIL", "a@x.test"));
        harness_ = std::make_unique<AppHarness>(options());
    }

    void TearDown() override
    {
        harness_.reset();
        env_.clear();
    }

    virtual AppHarness::Options options() { return AppHarness::Options{}; }

    // Runs a shell script in `folder`; a failing set-up step fails the test.
    std::string sh(const std::string& script, const fs::path& folder)
    {
        Ran ran = run_program({"sh", "-c", "cd " + sh_quote(folder.string()) + " && " + script},
                              dir_.path());
        EXPECT_EQ(ran.status, 0) << script << "\n" << ran.output;
        return ran.output;
    }

    // A new repository with branch main (and, with `commit`, one commit of `base.txt`).
    fs::path make_repo(const std::string& name, bool commit = true)
    {
        const fs::path repo = dir_ / name;
        fs::create_directories(repo);
        sh("git init -q -b main", repo);
        if (commit)
            sh("echo base > base.txt && git add base.txt && git commit -q -m base", repo);
        return fs::canonical(repo);
    }

    // Puts the counting wrapper first on PATH for the rest of the test; runs go to `log`.
    void wrap_git(const fs::path& log)
    {
        const char* path = std::getenv("PATH");
        env_.push_back(std::make_unique<ScopedEnv>("PATH", (dir_ / "bin").string() + ":" + (path ? path : "")));
        env_.push_back(std::make_unique<ScopedEnv>("GIT_WRAP_LOG", log.string()));
    }

    static std::size_t line_count(const fs::path& file)
    {
        const std::string text = read_file(file);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    Outcome call(const std::string& command, Json args) { return harness_->invoke(command, std::move(args)); }

    // A successful call's result; the error fails the test.
    Json ok(const std::string& command, Json args)
    {
        Outcome outcome = call(command, std::move(args));
        EXPECT_TRUE(outcome.ok()) << command << ": " << outcome.error.value_or("");
        return outcome.result.value_or(Json());
    }

    // A failing call's error text.
    std::string fails(const std::string& command, Json args)
    {
        Outcome outcome = call(command, std::move(args));
        EXPECT_FALSE(outcome.ok()) << command << " answered " << outcome.result.value_or(Json()).dump();
        return outcome.error.value_or("");
    }

    // The ssh URI of a local folder over the suite's sshd.
    std::string over_ssh(const fs::path& folder) const
    {
        return "ssh://" + sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port()) + folder.string();
    }

    TempDir dir_;
    TestSshd* sshd_ = nullptr;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<AppHarness> harness_;
};

}  // namespace kavra::test
