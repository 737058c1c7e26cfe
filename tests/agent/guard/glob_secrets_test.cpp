// A glob argument is a secret when its literal parts name one, or when what it matches now
// holds a secrets file; "*" alone names nothing, so everyday globs pass.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/guard/shell_script.hpp"
#include "classifier_fixture.hpp"

// A namespace of its own: test files are compiled together in batches.
namespace kavra::guard::glob_secrets_test {
namespace {

using testing::RealClassifier;
using Reasons = std::vector<std::string>;

std::string secrets(std::string_view argument)
{
    return "работа с секретами (" + std::string(argument) + ")";
}

// A project folder that exists, so that globs are matched against what it holds.
struct ProjectOnDisk {
    std::string root;
    GuardContext context;

    ProjectOnDisk()
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/guard-glob-XXXXXX";
        root = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        const std::string base = root;
        context.resolve = [base](std::string_view text) {
            if (text == "~" || text.starts_with("~/"))
                return testing::test_resolve(text);
            if (text.starts_with("/"))
                return testing::normalize(text);
            return testing::normalize(base + "/" + std::string(text));
        };
        context.is_inside = [base](std::string_view path) { return path_starts_with(path, base); };
        context.home_dir = std::string(testing::kHome);
        context.project_dir = root;
    }
    ~ProjectOnDisk()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    void make(const std::string& relative) const
    {
        const std::filesystem::path path = std::filesystem::path(root) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }

    Reasons reasons_of(const std::string& command) const { return analyze_command(command, context); }
};

struct Row {
    std::string command;
    Reasons reasons;
};

TEST(GlobSecretsTest, GlobsWhoseLiteralPartsNameASecretAsk)
{
    const std::vector<Row> rows = {
        {"cat ~/.ssh/*", {secrets("~/.ssh/*")}},
        {"cat *.pem", {secrets("*.pem")}},
        {"cat .env*", {secrets(".env*")}},
        {"cp .env.* /tmp/", {secrets(".env.*")}},
        {"cat secrets/*", {secrets("secrets/*")}},
        {"ls config/passwords/*.txt", {secrets("config/passwords/*.txt")}},
        {"head -n 1 ~/.config/gh/*", {secrets("~/.config/gh/*")}},
        {"cat ~/.aws/*", {secrets("~/.aws/*")}},
        {"cat */id_rsa", {secrets("*/id_rsa")}},
        {"cat *secret*", {secrets("*secret*")}},
        {"cat keys/*.key", {secrets("keys/*.key")}},
        {"cat config/*.secret.yaml", {secrets("config/*.secret.yaml")}},
        {"grep -r password ~/.ss?/*", {secrets("~/.ss?/*")}},
    };
    for (const bool remote : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.command + (remote ? " (remote)" : ""));
            RealClassifier fixture;
            if (remote)
                fixture.context.target = RunTarget::remote;
            EXPECT_EQ(analyze_command(row.command, fixture.context), row.reasons);
        }
    }
}

TEST(GlobSecretsTest, EverydayGlobsPass)
{
    ProjectOnDisk project;
    ASSERT_FALSE(project.root.empty());
    for (const char* file : {"build/a.txt", "build/out.o", "src/main.cpp", "src/app/index.ts", "src/util.py",
                             "node_modules/pkg/package.json", "logs/app-1.log", "docs/readme.md", "dist/app.js",
                             "assets/logo.png", "package.json", "package-lock.json", "Makefile", "test_x.py",
                             "README.md", "tsconfig.json", ".env"})
        project.make(file);
    const std::vector<std::string> commands = {
        "ls build/*",
        "cat build/*.txt",
        "grep -r foo src/*",
        "find . -not -path \"./node_modules/*\" -name \"*.json\"",
        "wc -l src/*.cpp",
        "ls -la *",
        "cat logs/*.log",
        "head -n 5 docs/*.md",
        "du -sh node_modules/*",
        "file dist/*",
        "stat src/*.ts src/*/*.ts",
        "cp assets/*.png public/",
        "ls src/*/index.ts",
        "cat package*.json",
        "ls [Mm]akefile ?EADME.md",
        "tail -n 20 logs/app-*.log",
        "sha256sum dist/*",
        "ls test_*.py",
        "cat *.md",
        "ls -d */",
        "rg TODO -g '*.ts' src",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(project.reasons_of(command), Reasons{});
    }
    // On a remote target nothing is listed: the same commands pass by their literal parts.
    project.context.target = RunTarget::remote;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command + " (remote)");
        EXPECT_EQ(project.reasons_of(command), Reasons{});
    }
}

TEST(GlobSecretsTest, WhatAGlobMatchesNowDecides)
{
    ProjectOnDisk project;
    ASSERT_FALSE(project.root.empty());
    for (const char* file : {"conf/.env", "conf/app.yml", "keys/server.pem", "data/credentials.json",
                             "data/notes.txt", "notes/readme.txt"})
        project.make(file);
    std::filesystem::create_symlink("../conf/.env", std::filesystem::path(project.root) / "notes/today");

    const std::vector<Row> local = {
        {"cat conf/.*", {secrets("conf/.*")}},
        {"cat data/*", {secrets("data/*")}},
        {"cat keys/*", {secrets("keys/*")}},
        {"cat notes/*", {secrets("notes/*")}},
        {"ls conf/.e?v", {secrets("conf/.e?v")}},
        {"cat d?ta/*.json", {secrets("d?ta/*.json")}},
        {"cat */credentials.*", {secrets("*/credentials.*")}},
        {"cp data/* /tmp/backup/", {secrets("data/*")}},
        // What they match holds no secrets file.
        {"cat conf/*.yml", {}},
        {"ls conf/*", {}},
        {"cat data/*.txt", {}},
        {"cat notes/*.txt", {}},
    };
    for (const Row& row : local) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(project.reasons_of(row.command), row.reasons);
    }

    // A remote target is not listed: only the literal parts count.
    project.context.target = RunTarget::remote;
    const std::vector<Row> remote = {
        {"cat data/*", {}},
        {"cat keys/*", {}},
        {"cat keys/*.pem", {secrets("keys/*.pem")}},
        {"cat */credentials.json", {secrets("*/credentials.json")}},
    };
    for (const Row& row : remote) {
        SCOPED_TRACE(row.command + " (remote)");
        EXPECT_EQ(project.reasons_of(row.command), row.reasons);
    }
}

}  // namespace
}  // namespace kavra::guard::glob_secrets_test
