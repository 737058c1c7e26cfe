/*
 * Pins down how the path text given to a tool becomes an absolute path, and when a path counts as
 * inside the project. Resolution and the lexical check are tried with fixed paths that need not
 * exist, while the link check builds real folders and symlinks in a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/tools/paths.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

namespace fs = std::filesystem;

TEST(ToolPaths, ResolvesAgainstTheProjectAndHome)
{
    struct Row {
        const char* name;
        const char* text;
        const char* expected;
    };
    // Relative text joins /home/u/p. That base has three components, so the four ".." steps of the
    // third row run out at the root and give /x.
    const Row rows[] = {
        {"trimmed absolute", " /etc/hosts ", "/etc/hosts"},
        {"dot and double slash", "src//./a", "/home/u/p/src/a"},
        {"never above root", "../../../../x", "/x"},
        {"file url", "file:///tmp/x", "/tmp/x"},
        {"home alone", "~", "/home/u"},
        {"home child", "~/d", "/home/u/d"},
        {"other user not expanded", "~user/x", "/home/u/p/~user/x"},
        {"mnt kept", "/mnt/c/a", "/mnt/c/a"},
        {"backslash is a character", "a\\b", "/home/u/p/a\\b"},
        {"tilde backslash not home", "~\\docs", "/home/u/p/~\\docs"},
        {"unicode blank trimmed", "\xE2\x80\x83src\xC2\xA0", "/home/u/p/src"},
        {"empty is the base", "", "/home/u/p"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resolve_tool_path("/home/u/p", row.text, "/home/u"), fs::path(row.expected));
    }
}

TEST(ToolPaths, LexicalInsideIsComponentWiseAndCaseSensitive)
{
    EXPECT_TRUE(is_inside_lexically("/home/u/p", "/home/u/p/a"));
    EXPECT_TRUE(is_inside_lexically("/home/u/p", "/home/u/p"));
    // As a plain string "/home/u/p" is a prefix of "/home/u/p2/a", but the components p and p2
    // differ.
    EXPECT_FALSE(is_inside_lexically("/home/u/p", "/home/u/p2/a"));
    EXPECT_FALSE(is_inside_lexically("/home/u/p", "/home/u/P/a"));
}

TEST(ToolPaths, LinksOutOfTheProjectAreOutside)
{
    test::TempDir dir;
    auto project = dir / "p";
    fs::create_directories(project);
    fs::create_directories(dir / "ssh");
    test::write_file(dir / "ssh" / "id_rsa", "secret");
    fs::create_directory_symlink(dir / "ssh", project / "link");
    fs::create_directories(project / "inner");
    fs::create_directory_symlink(project / "inner", project / "inner_link");

    EXPECT_FALSE(is_inside(project, project / "link" / "id_rsa"));
    // Nothing named "new" exists, so the answer cannot depend on the whole path being present on
    // disk.
    EXPECT_TRUE(is_inside(project, project / "new" / "x"));
    EXPECT_TRUE(is_inside(project, project / "inner_link" / "y"));
    EXPECT_FALSE(is_inside(project, dir / "p2" / "a"));
}

TEST(ToolPaths, HomeComesFromTheEnvironment)
{
    const char* old = std::getenv("HOME");
    // Copied because the pointer from getenv may no longer be valid after setenv changes the
    // variable.
    std::string saved = old ? old : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(user_home_dir(), fs::path("/home/someone"));
    ::unsetenv("HOME");
    EXPECT_FALSE(user_home_dir().empty());
    if (old)
        ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace kavra::agent
