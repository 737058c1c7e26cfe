// Links of the program's own scheme: which arguments are a link (its own start and a second
// start's), who hears of a new one, and the desktop entry plus default handler that make the
// system send links here, checked with the desktop's own tools.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/xdg_deep_links.hpp"
#include "support/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/run_program.hpp"

// Checks link handling in two halves. A table test feeds argument lists to make_deep_links and to
// second_start, then compares current() and the subscribers' calls. The fixture tests point the
// XDG folders into a temporary one, call register_scheme, and look at the desktop entry it leaves
// there, at the handler xdg-mime reports and at the errors returned. They run the real
// desktop-file-validate and xdg-mime, so both must be on PATH.
extern char** environ;

namespace kavra::test::deep_link_checks {
namespace {

namespace fs = std::filesystem;
using platform::XdgDeepLinks;

const std::vector<std::string> schemes{"kavra"};

TEST(DeepLinksTest, OneArgumentThatIsALinkOfOurSchemeIsTheLink)
{
    // `links` is the expected current(): empty, or the one link exactly as given. The first
    // argument is the program's own path, so a row yields a link only when exactly one argument
    // follows it.
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> links;
    };
    const Row rows[] = {
        {"no argument", {"/usr/bin/kavra"}, {}},
        {"nothing, not even the path", {}, {}},
        {"one link", {"/usr/bin/kavra", "kavra://open/c/abc"}, {"kavra://open/c/abc"}},
        {"scheme in capitals, kept as given", {"/usr/bin/kavra", "KAVRA://open/c/abc"}, {"KAVRA://open/c/abc"}},
        {"a link the application refuses later", {"/usr/bin/kavra", "kavra://open/c/a,b"}, {"kavra://open/c/a,b"}},
        {"link then --hidden", {"/usr/bin/kavra", "kavra://open/c/abc", "--hidden"}, {}},
        {"--hidden then link", {"/usr/bin/kavra", "--hidden", "kavra://open/c/abc"}, {}},
        {"https address", {"/usr/bin/kavra", "https://example.com"}, {}},
        {"plain path", {"/usr/bin/kavra", "/tmp/f"}, {}},
        {"scheme as a prefix of another", {"/usr/bin/kavra", "kavrax://open/c/abc"}, {}},
        {"not a URL", {"/usr/bin/kavra", "kavra"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::make_deep_links(row.args, schemes, "app.kavra.test")->current(), row.links);

        // A second start follows the same rule, over a start that had a link of its own.
        auto links = platform::make_deep_links({"/usr/bin/kavra", "kavra://first"}, schemes, "app.kavra.test");
        // Both subscribers add to the same counter, so one announcement counts as 2; a total of 1
        // would mean that a listener was missed.
        int calls = 0;
        std::vector<std::string> heard;
        links->subscribe([&](const std::vector<std::string>& urls) {
            ++calls;
            heard = urls;
        });
        links->subscribe([&](const std::vector<std::string>&) { ++calls; });
        links->second_start(row.args);
        if (row.links.empty()) {
            EXPECT_EQ(calls, 0);
            EXPECT_EQ(links->current(), std::vector<std::string>{"kavra://first"});
        } else {
            EXPECT_EQ(calls, 2);
            EXPECT_EQ(heard, row.links);
            EXPECT_EQ(links->current(), row.links);
        }
    }
}

// `dir_` comes first because the environment members build their values from it; being destroyed
// in reverse order, they also end before the folder does.
class SchemeRegistrationTest : public testing::Test {
protected:
    fs::path entry() const { return dir_ / "data" / "applications" / "app.kavra.test.desktop"; }

    // The entry path is fixed and only the executable varies, since that is what ends up in the
    // Exec line.
    XdgDeepLinks links(fs::path executable) const
    {
        Timing timing;
        return XdgDeepLinks({"/usr/bin/kavra"}, schemes, entry(), std::move(executable), timing);
    }

    // Tells a replaced file from one left alone. A failed stat gives 0, so compare results only
    // where the file is known to exist.
    static ino_t inode_of(const fs::path& path)
    {
        struct stat seen {};
        return ::stat(path.c_str(), &seen) == 0 ? seen.st_ino : 0;
    }

    TempDir dir_;
    ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
    ScopedEnv data_dirs_{"XDG_DATA_DIRS", (dir_ / "system").string()};
};

TEST_F(SchemeRegistrationTest, WritesAValidEntryThatBecomesTheSchemesDefaultHandler)
{
    // The space, the dollar sign and the Cyrillic letters each put the quoting of Exec to the
    // test.
    const fs::path executable = "/opt/Кавра dir/$HOME/kavra";
    auto registrar = links(executable);
    auto registered = registrar.register_scheme("kavra");
    ASSERT_TRUE(registered) << registered.error().message << " " << registered.error().detail;

    const std::string text = read_file(entry());
    EXPECT_EQ(text, "[Desktop Entry]\n"
                    "Type=Application\n"
                    "Name=Кавра\n"
                    "Exec=\"/opt/Кавра dir/\\\\$HOME/kavra\" %u\n"
                    "MimeType=x-scheme-handler/kavra;\n"
                    "NoDisplay=true\n");
    Ran valid = run_program({"desktop-file-validate", entry().string()}, dir_.path());
    EXPECT_EQ(valid.status, 0) << valid.output;

    // A valid entry alone does not make the program the handler; this query shows that the
    // registration also set the default.
    Ran query = run_program({"xdg-mime", "query", "default", "x-scheme-handler/kavra"}, dir_.path());
    EXPECT_EQ(query.status, 0) << query.output;
    EXPECT_EQ(query.output, "app.kavra.test.desktop\n");
}

TEST_F(SchemeRegistrationTest, RewritesTheEntryOnlyWhenItsTextDiffers)
{
    auto registrar = links("/usr/bin/kavra");
    ASSERT_TRUE(registrar.register_scheme("kavra"));
    const ino_t written = inode_of(entry());
    struct stat before {};
    ASSERT_EQ(::stat(entry().c_str(), &before), 0);

    ASSERT_TRUE(registrar.register_scheme("kavra"));
    struct stat after {};
    ASSERT_EQ(::stat(entry().c_str(), &after), 0);
    // The same inode rules out a new file put in the old one's place; the same modification time,
    // down to nanoseconds, rules out a write into the existing file.
    EXPECT_EQ(after.st_ino, written);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    const std::string kept = read_file(entry());
    write_file(entry(), "[Desktop Entry]\nType=Application\nName=Другая\nExec=/usr/bin/other %u\n");
    // Taken after write_file, so that the comparison below sees only what register_scheme does to
    // the foreign entry.
    const ino_t replaced = inode_of(entry());
    ASSERT_TRUE(registrar.register_scheme("kavra"));
    EXPECT_EQ(read_file(entry()), kept);
    EXPECT_NE(inode_of(entry()), replaced);
}

TEST_F(SchemeRegistrationTest, EverySchemeRegisteredStaysInTheEntry)
{
    auto registrar = links("/usr/bin/kavra");
    ASSERT_TRUE(registrar.register_scheme("kavra"));
    // This scheme is not in `schemes`, and registering it must extend the MimeType list, not
    // replace it.
    ASSERT_TRUE(registrar.register_scheme("kavra-dev"));
    // The newlines on both sides pin the whole line, so an extra or repeated type would fail.
    EXPECT_NE(read_file(entry()).find("\nMimeType=x-scheme-handler/kavra;x-scheme-handler/kavra-dev;\n"),
              std::string::npos);
    for (const char* scheme : {"x-scheme-handler/kavra", "x-scheme-handler/kavra-dev"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(run_program({"xdg-mime", "query", "default", scheme}, dir_.path()).output, "app.kavra.test.desktop\n");
    }
}

TEST_F(SchemeRegistrationTest, FailuresAreErrors)
{
    // `make` puts the row's obstacle in place just before the registration; rows whose obstacle is
    // the executable itself, or the missing tool, leave it empty.
    struct Row {
        const char* name;
        fs::path executable;
        std::function<void()> make;
        bool hide_xdg_mime = false;
    };
    // An empty folder used as the whole PATH, so that no xdg-mime can be found in it.
    const fs::path nowhere = dir_ / "empty-path";
    const Row rows[] = {
        {"no xdg-mime", "/usr/bin/kavra", [] {}, true},
        {"a file where the applications folder goes", "/usr/bin/kavra",
         [&] { write_file(dir_ / "data" / "applications", "x"); }},
        {"executable unknown", "", [] {}},
        {"executable not UTF-8", "/opt/\xff/kavra", [] {}},
    };
    fs::create_directory(nowhere);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty data folder. Otherwise the plain file named `applications`
        // from the second row would make the later rows fail for the wrong reason.
        fs::remove_all(dir_ / "data");
        fs::create_directory(dir_ / "data");
        row.make();
        // Filled only for rows that hide xdg-mime, and gone at the end of the iteration, so the
        // next row does not inherit the empty PATH.
        std::optional<ScopedEnv> path;
        if (row.hide_xdg_mime)
            path.emplace("PATH", nowhere.string());
        auto registered = links(row.executable).register_scheme("kavra");
        ASSERT_FALSE(registered);
        // The prefix is common to every cause and names the scheme; the part after the colon
        // differs by cause and is left unchecked.
        EXPECT_TRUE(registered.error().message.starts_with("не удалось назначить «Кавру» для ссылок kavra: "))
            << registered.error().message;
    }
}

TEST_F(SchemeRegistrationTest, TheProgramsEntryLivesInTheUsersApplicationsFolder)
{
    // With XDG_DATA_HOME set by the fixture, the path lies directly under it.
    EXPECT_EQ(platform::scheme_entry_path("app.kavra.test"), entry());
    // Without the variable the path must fall back to .local/share under HOME, which is moved into
    // the temporary folder as well.
    ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", dir_.path().string());
    EXPECT_EQ(platform::scheme_entry_path("app.kavra.test"),
              dir_ / ".local" / "share" / "applications" / "app.kavra.test.desktop");
}

}  // namespace
}  // namespace kavra::test::deep_link_checks
