/*
 * Exercises the plugin functions against real files in temporary directories: listing, loading
 * hooks and MCP config, switching plugins off, removal and copying. A test lays out a small tree,
 * calls the functions under test, then checks both what they return and what is left on disk.
 * Calls within a test are linked through the home directory, namely its plugins folder and
 * plugins.json, so the order of steps there matters. Tests share nothing with each other, since
 * GoogleTest builds a new fixture for each one.
 */
#include "ext/plugins/plugins.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "core/plugin_store.hpp"
#include "support/temp_dir.hpp"

namespace kavra::ext {
namespace {

namespace fs = std::filesystem;

class PluginsTest : public ::testing::Test {
protected:
    // Only composes the path and creates nothing, so a test can also use it to ask whether a
    // folder is gone.
    fs::path plugin(const std::string& name) { return home / "plugins" / name; }
    test::TempDir home;
};

TEST_F(PluginsTest, ListingKeepsValidPluginFoldersOnly)
{
    // Three folders must be left out: a name with a leading dot, a name with a space, and one
    // holding only docs. The first two have a skills folder, so only their names can disqualify
    // them.
    fs::create_directories(plugin(".staging") / "skills");
    fs::create_directories(plugin("my plugin") / "skills");
    fs::create_directories(plugin("empty-skills") / "skills");
    fs::create_directories(plugin("not-a-plugin") / "docs");
    test::write_file(plugin("manifests") / ".claude-plugin/plugin.json", "{broken");
    test::write_file(plugin("manifests") / "plugin.json", R"({"description":"d","version":"1"})");
    test::write_file(plugin("manifests") / "commands/a.md", "x");
    test::write_file(plugin("manifests") / "commands/b.MD", "x");
    test::write_file(plugin("manifests") / "commands/c.txt", "x");
    test::write_file(plugin("manifests") / "skills/s/SKILL.md", "x");
    fs::create_directories(plugin("manifests") / "skills/folder-only");
    test::write_file(plugin("manifests") / ".mcp.json", R"({"mcpServers":{"b":{},"a":{}}})");
    // No "mcpServers" wrapper here: the top-level keys themselves are taken as server names,
    // giving "x".
    test::write_file(plugin("bare-mcp") / ".mcp.json", R"({"x":{}})");
    test::write_file(plugin("good") / "plugin.json", R"({"description":"Хороший","version":5})");

    std::vector<PluginInfo> plugins = installed_plugins(home.path());
    std::vector<std::string> names;
    for (const PluginInfo& info : plugins)
        names.push_back(info.name);
    EXPECT_EQ(names, (std::vector<std::string>{"bare-mcp", "empty-skills", "good", "manifests"}));

    EXPECT_EQ(plugins[0].mcp, std::vector<std::string>{"x"});
    // Comparing the whole dump pins key order as well as values. An empty skills folder is enough
    // to be listed, yet counts as 0 skills, and with no plugins.json the plugin is enabled.
    EXPECT_EQ(plugins[1].to_json().dump(),
              R"({"name":"empty-skills","description":"","version":"","path":")" + plugin("empty-skills").string()
                  + R"(","enabled":true,"commands":0,"agents":0,"skills":0,"hooks":0,"mcp":[]})");
    EXPECT_EQ(plugins[2].description, "Хороший");
    // The manifest has the number 5, and a version that is not a string reads as empty.
    EXPECT_EQ(plugins[2].version, "");
    // The broken first manifest decides alone.
    EXPECT_EQ(plugins[3].description, "");
    // Only a.md counts: the extension match is case-sensitive, so b.MD is skipped along with
    // c.txt.
    EXPECT_EQ(plugins[3].commands, 1u);
    // A skill needs its SKILL.md, so folder-only adds nothing.
    EXPECT_EQ(plugins[3].skills, 1u);
    EXPECT_EQ(plugins[3].mcp, (std::vector<std::string>{"a", "b"}));
}

TEST_F(PluginsTest, HooksAndServersGetThePluginRoot)
{
    const fs::path root = plugin("p");
    test::write_file(root / "hooks/hooks.json",
                     R"({"PreToolUse":[{"matcher":"${CLAUDE_PLUGIN_ROOT}","hooks":[{"command":"${CLAUDE_PLUGIN_ROOT}/hooks/h.sh ${CLAUDE_PLUGIN_ROOT}"}]}]})");
    std::vector<HookEntry> hooks = plugin_hooks(root);
    ASSERT_EQ(hooks.size(), 1u);
    // Both occurrences in the command are replaced, while the matcher below keeps the placeholder
    // as literal text.
    EXPECT_EQ(hooks[0].command, root.string() + "/hooks/h.sh " + root.string());
    EXPECT_EQ(hooks[0].matcher, std::optional<std::string>("${CLAUDE_PLUGIN_ROOT}"));
    EXPECT_EQ(hooks[0].env, (std::vector<std::pair<std::string, std::string>>{{"CLAUDE_PLUGIN_ROOT", root.string()}}));

    test::write_file(root / ".mcp.json",
                     R"({"mcpServers":{"s":{"command":"${CLAUDE_PLUGIN_ROOT}/bin","args":["--x=${CLAUDE_PLUGIN_ROOT}",1]}}})");
    auto config = plugin_mcp_config(root);
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)["mcpServers"]["s"]["command"], root.string() + "/bin");
    // Substitution reaches strings inside the array and leaves the number 1 as it was.
    EXPECT_EQ((*config)["mcpServers"]["s"]["args"], Json::array({"--x=" + root.string(), 1}));

    test::write_file(root / "hooks/hooks.json", "{");
    // Malformed JSON yields an empty list, not an exception.
    EXPECT_TRUE(plugin_hooks(root).empty());
}

TEST_F(PluginsTest, ToggleWritesTheSortedSetAndConcurrentTogglesAllLand)
{
    fs::create_directories(home.path());
    // A false result means no error. Disabling twice must succeed and still store "p" once.
    EXPECT_FALSE(set_plugin_state(home.path(), "p", false));
    EXPECT_FALSE(set_plugin_state(home.path(), "p", false));
    EXPECT_EQ(test::read_file(home / "plugins.json"), "{\n  \"disabled\": [\n    \"p\"\n  ]\n}\n");

    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] { (void)set_plugin_state(home.path(), "n" + std::to_string(i), false); });
    for (auto& thread : threads)
        thread.join();
    // 20 names from the threads plus the earlier "p" make 21. A read-modify-write of plugins.json
    // without mutual exclusion could drop some of them.
    EXPECT_EQ(read_disabled_plugins(home.path()).size(), 21u);

    // Valid JSON of the wrong shape, an array instead of an object, reads as nothing disabled.
    test::write_file(home / "plugins.json", "[1]");
    EXPECT_TRUE(read_disabled_plugins(home.path()).empty());
}

TEST_F(PluginsTest, RemoveChecksTheNameAndNeverFollowsLinks)
{
    // One case per name rule: too long at 65 characters, empty, leading dot, path separator. All
    // must fail with the name error, which differs from the one for a well-formed but absent name.
    for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string(".x"), std::string("a/b")}) {
        auto removed = remove_plugin(home.path(), bad);
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error().message, "неверное имя плагина");
    }
    auto missing = remove_plugin(home.path(), "q");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "плагина «q» нет");

    // A disabled plugin with a link inside: the folder goes, the link's target stays.
    test::TempDir outside;
    test::write_file(outside / "keep.txt", "keep");
    test::write_file(plugin("p") / "commands/a.md", "x");
    fs::create_directory_symlink(outside.path(), plugin("p") / "linked");
    ASSERT_FALSE(set_plugin_state(home.path(), "p", false));
    ASSERT_TRUE(static_cast<bool>(remove_plugin(home.path(), "p")));
    EXPECT_FALSE(fs::exists(plugin("p")));
    // Removal also clears the disabled entry, so a later plugin of the same name would not start
    // out disabled.
    EXPECT_TRUE(read_disabled_plugins(home.path()).empty());
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");

    // A linked plugin (a development checkout) loses the link only.
    test::write_file(outside / "commands/b.md", "x");
    fs::create_directory_symlink(outside.path(), plugin("dev"));
    ASSERT_TRUE(static_cast<bool>(remove_plugin(home.path(), "dev")));
    // symlink_status looks at the link itself. Plain exists(path) follows it and would also report
    // false for a leftover link whose target had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(plugin("dev"))));
    EXPECT_EQ(test::read_file(outside / "commands/b.md"), "x");
}

TEST_F(PluginsTest, CopyTakesFoldersAndRegularFilesOnly)
{
    test::TempDir source;
    test::write_file(source / "hooks/h.sh", "#!/bin/sh\necho hi\n");
    ::chmod((source / "hooks/h.sh").c_str(), 04755);
    test::write_file(source / ".git/config", "x");
    test::write_file(source / "sub/.git/HEAD", "x");
    test::write_file(source / "sub/deep/file.md", "deep");
    // Opening a FIFO for reading blocks until a writer appears, so a copy that treated it as a
    // file could hang here.
    ASSERT_EQ(::mkfifo((source / "fifo").c_str(), 0644), 0);
    // Following this link would drag the whole filesystem into the copy.
    fs::create_directory_symlink("/", source / "root-link");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (source / "sock").string();
    // Strictly less leaves room for the terminating zero, which the value-initialized address
    // already holds.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // Binding is what creates the socket entry in the source tree.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    test::TempDir target;
    ASSERT_TRUE(static_cast<bool>(copy_plugin_dir(source.path(), target / "copy")));
    ::close(sock);

    std::vector<std::string> copied;
    for (auto it = fs::recursive_directory_iterator(target / "copy"); it != fs::recursive_directory_iterator(); ++it)
        copied.push_back(fs::relative(it->path(), target / "copy").string());
    // Directory iteration order is unspecified, so sort before comparing.
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"hooks", "hooks/h.sh", "sub", "sub/deep", "sub/deep/file.md"}));
    struct stat info {};
    ASSERT_EQ(::stat((target / "copy/hooks/h.sh").c_str(), &info), 0);
    // The mask keeps the setuid bit visible: 04755 in the source must become 0755, losing setuid
    // but staying executable.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(test::read_file(target / "copy/sub/deep/file.md"), "deep");
}

}  // namespace
}  // namespace kavra::ext
