// The repository boundary on the local file system: git folders found as git finds them, and
// paths that reach them by links, by a ".git" file or by a hard link, for the file tools and
// for the guard's shell path checks alike.
#include "agent/guard/repository_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/guard/guard_reasons.hpp"
#include "agent/guard/paths.hpp"
#include "agent/guard/shell_script.hpp"
#include "agent/tools/paths.hpp"
#include "support/temp_dir.hpp"

namespace kavra::guard {
namespace {

namespace fs = std::filesystem;

void hard_link(const fs::path& target, const fs::path& name)
{
    ASSERT_EQ(::link(target.c_str(), name.c_str()), 0) << name;
}

class RepositoryFoldersTest : public ::testing::Test {
protected:
    RepositoryFoldersTest()
        : root_(fs::canonical(dir_.path()))
    {
    }

    // A context as a local run builds it for the project `project`, with its own boundary.
    GuardContext context_for(const fs::path& project) const
    {
        GuardContext context;
        context.resolve = [project](std::string_view text) { return agent::resolve_tool_path(project, text).string(); };
        context.is_inside = [project](std::string_view path) { return path_starts_with(path, project.string()); };
        context.project_dir = project.string();
        context.home_dir = "/nonexistent-guard-test/home";
        context.repository = make_local_repository_boundary();
        return context;
    }

    test::TempDir dir_;
    fs::path root_;
};

TEST_F(RepositoryFoldersTest, FindsTheGitFolderAsGitDoes)
{
    fs::create_directories(root_ / "plain/.git");
    fs::create_directories(root_ / "plain/src/deep");
    fs::create_directories(root_ / "sep/.gitdir");
    test::write_file(root_ / "sep/.git", "gitdir: .gitdir\r\n");
    fs::create_directories(root_ / "main/.gd/worktrees/wt");
    test::write_file(root_ / "main/.gd/worktrees/wt/commondir", "../..\n");
    fs::create_directories(root_ / "wt");
    test::write_file(root_ / "wt/.git", "gitdir: " + (root_ / "main/.gd/worktrees/wt").string() + "\n");
    fs::create_directories(root_ / "plain/broken");
    test::write_file(root_ / "plain/broken/.git", "gitdir: missing\n");
    fs::create_directories(root_ / "plain/odd");
    test::write_file(root_ / "plain/odd/.git", "not a pointer\n");
    fs::create_directories(root_ / "linked");
    fs::create_directory_symlink(root_ / "plain/.git", root_ / "linked/.git");

    struct Row {
        const char* name;
        fs::path folder;
        std::optional<RepositoryFolders> found;
    };
    const std::vector<Row> rows = {
        {"a .git folder", root_ / "plain", RepositoryFolders{(root_ / "plain/.git").string(), ""}},
        {"below the top", root_ / "plain/src/deep", RepositoryFolders{(root_ / "plain/.git").string(), ""}},
        {"a .git file with a relative path", root_ / "sep", RepositoryFolders{(root_ / "sep/.gitdir").string(), ""}},
        {"a worktree", root_ / "wt",
         RepositoryFolders{(root_ / "main/.gd/worktrees/wt").string(), (root_ / "main/.gd").string()}},
        // git stops with an error at a .git file that names no folder, and runs nothing.
        {"a .git file naming no folder", root_ / "plain/broken", std::nullopt},
        {"a .git file of another form", root_ / "plain/odd", std::nullopt},
        {"a link named .git", root_ / "linked", RepositoryFolders{(root_ / "plain/.git").string(), ""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<RepositoryFolders> found = find_repository(row.folder.string());
        ASSERT_EQ(found.has_value(), row.found.has_value());
        if (found) {
            EXPECT_EQ(found->git_dir, row.found->git_dir);
            EXPECT_EQ(found->common_dir, row.found->common_dir);
        }
    }
    EXPECT_EQ(gitdir_file_target("gitdir: /abs/x\n", "/p"), "/abs/x");
    EXPECT_EQ(gitdir_file_target("gitdir: ../m/.git/modules/s", "/p/s"), "/p/s/../m/.git/modules/s");
    EXPECT_EQ(gitdir_file_target("gitdir: ", "/p"), std::nullopt);
    EXPECT_EQ(gitdir_file_target("GITDIR: x", "/p"), std::nullopt);
}

// A run's boundary keeps what it read, yet a repository made during the run, or a hard link
// made after the git folder was listed, counts at once.
TEST_F(RepositoryFoldersTest, ARepositoryOrLinkMadeDuringTheRunCountsAtOnce)
{
    const fs::path project = root_ / "proj";
    fs::create_directories(project / ".gitdir/hooks");
    test::write_file(project / ".gitdir/config", "[core]\n");
    test::write_file(project / ".gitdir/hooks/pre-commit", "#!/bin/sh\n");
    test::write_file(project / "a.txt", "a");
    hard_link(project / "a.txt", project / "b.txt");
    const GuardContext context = context_for(project);
    const std::string config = (project / ".gitdir/config").string();

    EXPECT_FALSE(is_git_internals_location(config, context));
    test::write_file(project / ".git", "gitdir: .gitdir\n");
    EXPECT_TRUE(is_git_internals_location(config, context));

    // The first file with two links lists the git folder; a link made afterwards still counts.
    EXPECT_FALSE(is_git_internals_location((project / "b.txt").string(), context));
    hard_link(project / ".gitdir/hooks/pre-commit", project / "hook");
    EXPECT_TRUE(is_git_internals_location((project / "hook").string(), context));
    EXPECT_FALSE(is_git_internals_location((project / "a.txt").string(), context));
}

// The guard's shell path checks use the same test: a redirect or a copy into a file that
// reaches a git folder asks with the git reason, whatever its name.
TEST_F(RepositoryFoldersTest, ShellWritesIntoTheGitFolderGiveTheGitReason)
{
    const fs::path project = root_ / "proj";
    fs::create_directories(project / ".gitdir/hooks");
    test::write_file(project / ".git", "gitdir: .gitdir\n");
    test::write_file(project / ".gitdir/config", "[core]\n");
    test::write_file(project / "a.txt", "a");
    hard_link(project / ".gitdir/config", project / "cfg");
    hard_link(project / "a.txt", project / "b.txt");
    fs::create_directory_symlink(".gitdir/hooks", project / "h");
    const GuardContext context = context_for(project);
    // The shell reason names the path as the command wrote it; the file tools' the resolved path.
    const auto reason = [](const std::string& path) { return "правка служебных файлов git (" + path + ")"; };

    struct Row {
        const char* command;
        std::vector<std::string> reasons;
    };
    const std::vector<Row> rows = {
        {"echo '[core]' >> cfg", {reason("cfg")}},
        {"echo x > .gitdir/hooks/pre-commit", {reason(".gitdir/hooks/pre-commit")}},
        {"printf x > h/post-checkout", {reason("h/post-checkout")}},
        {"cd .gitdir && echo x > config", {reason("config")}},
        {"echo x >> b.txt", {}},
        {"echo x > src/main.c", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(analyze_command(row.command, context), row.reasons);
    }
    // The file tools' own reason in guarded mode, beside the one every asking mode gives.
    const Json input{{"file_path", "cfg"}, {"old_string", "[core]"}, {"new_string", "[core]\n"}};
    const std::string resolved = (project / "cfg").string();
    EXPECT_EQ(guard_reasons("Edit", input, context, {}), std::vector<std::string>{reason(resolved)});
    EXPECT_EQ(git_internals_reason("Edit", input, context), reason(resolved));
    EXPECT_EQ(git_internals_reason("Read", input, context), std::nullopt);
}

}  // namespace
}  // namespace kavra::guard
