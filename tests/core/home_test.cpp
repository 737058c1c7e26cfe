/*
 * Checks which folder becomes the home folder, how it is created and when the one under the
 * temporary folder may stand in. resolve_home_dir takes its inputs as arguments, while the
 * profile, marker and fallback tests steer the code through HOME, KAVRA_HOME and TMPDIR. The
 * fixture gives each test a fresh folder on disk and removes it afterwards, so the folders made
 * here never touch the real home.
 */
#include "core/home.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace kavra {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

class HomeTest : public testing::Test {
protected:
    HomeTest()
    {
        // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to
        // be a writable string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "kavra-home-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    ~HomeTest() override
    {
        // The overload with an error code does not throw; an exception leaving a destructor would
        // end the whole test program.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static unsigned mode_of(const fs::path& path)
    {
        // lstat describes a symbolic link itself, not its target. The mask drops the file type
        // bits: a folder's 040700 becomes 0700. If the call fails, the zeroed struct makes the
        // result 0.
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    fs::path dir_;
};

// Looks up the effective user and copies the folder name out, since a later getpwuid call may
// reuse the entry's storage. The result is empty when there is no entry or it names no folder.
std::string password_database_home()
{
    struct passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST_F(HomeTest, ResolvesTheHomeFolder)
{
    const fs::path current = fs::current_path();
    const struct {
        const char* name;
        // nullopt is an unset variable and "" one set to nothing; the rows expect both to fall
        // through to the profile.
        std::optional<std::string_view> kavra_home;
        std::optional<fs::path> profile;
        std::optional<fs::path> home;
    } rows[] = {
        {"absolute KAVRA_HOME as it is", "/data/kavra", fs::path("/home/u"), fs::path("/data/kavra")},
        {"relative KAVRA_HOME joined to the current folder", "rel/k", fs::path("/home/u"), current / "rel/k"},
        {"empty KAVRA_HOME counts as unset", "", fs::path("/home/u"), fs::path("/home/u/.kavra")},
        {"no KAVRA_HOME: .kavra in the profile folder", std::nullopt, fs::path("/home/u"), fs::path("/home/u/.kavra")},
        {"neither: none", std::nullopt, std::nullopt, std::nullopt},
        {"empty KAVRA_HOME and no profile: none", "", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resolve_home_dir(row.kavra_home, row.profile), row.home);
    }
}

TEST_F(HomeTest, ProfileFolderAndMarkerPathFollowTheEnvironment)
{
    const std::string database = password_database_home();
    // An empty name would turn the expected marker into a relative path, so the test stops here.
    ASSERT_FALSE(database.empty());
    const struct {
        const char* name;
        std::optional<std::string> home;
        std::optional<std::string> kavra_home;
        fs::path profile;
        fs::path marker;
    } rows[] = {
        {"HOME set", "/h", std::nullopt, "/h", "/h/.kavra/.relaunch.json"},
        {"HOME empty: the password database", "", std::nullopt, database, fs::path(database) / ".kavra/.relaunch.json"},
        {"HOME unset: the password database", std::nullopt, "", database,
         fs::path(database) / ".kavra/.relaunch.json"},
        {"KAVRA_HOME wins for the marker", "/h", "/k", "/h", "/k/.relaunch.json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv home("HOME", row.home);
        ScopedEnv kavra_home("KAVRA_HOME", row.kavra_home);
        EXPECT_EQ(user_profile_dir(), row.profile);
        EXPECT_EQ(relaunch_marker_path(), row.marker);
    }
}

TEST_F(HomeTest, CreatesPrivateFolders)
{
    fs::path home = dir_ / "a" / "b" / ".kavra";
    ASSERT_TRUE(create_home_dir(home));
    EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(home), 0700u);

    // An existing folder is kept as it is.
    fs::create_directory(dir_ / "open");
    // Set explicitly because create_directory is subject to the umask: under 077 the folder would
    // start as 0700, and tightening it could not be told from leaving it alone.
    fs::permissions(dir_ / "open", fs::perms(0755));
    ASSERT_TRUE(create_home_dir(dir_ / "open"));
    EXPECT_EQ(mode_of(dir_ / "open"), 0755u);

    // A regular file in the middle of the path makes creation fail for root too, which a folder
    // without write permission would not.
    std::ofstream(dir_ / "file") << "x";
    auto blocked = create_home_dir(dir_ / "file" / ".kavra");
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().message.empty());
}

TEST_F(HomeTest, TemporaryFallbackRefusesWhatIsNotOurOwnFolder)
{
    const fs::path fallback = dir_ / ".kavra";
    const fs::path elsewhere = dir_ / "elsewhere";
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture and get both paths as arguments.
        void (*prepare)(const fs::path& fallback, const fs::path& elsewhere);
        bool accepted;
    } rows[] = {
        {"missing: created", [](const fs::path&, const fs::path&) {}, true},
        {"our own folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, true},
        {"a symbolic link to a folder",
         [](const fs::path& f, const fs::path& e) {
             // The target is a real folder of ours, so a check that followed the link would accept
             // it.
             fs::create_directory(e);
             fs::create_directory_symlink(e, f);
         },
         false},
        {"a dangling symbolic link", [](const fs::path& f, const fs::path& e) { fs::create_symlink(e, f); }, false},
        {"a folder of another user",
         [](const fs::path& f, const fs::path&) {
             fs::create_directory(f);
             // Giving a folder away needs the right to change owners, so this row depends on the
             // tests running with that privilege.
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         false},
        {"a file", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "x"; }, false},
    };
    ScopedEnv tmpdir("TMPDIR", dir_.string());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        // remove_all deletes a link without following it, so the target needs its own call.
        fs::remove_all(fallback, ec);
        fs::remove_all(elsewhere, ec);
        row.prepare(fallback, elsewhere);
        auto home = fallback_home_dir();
        EXPECT_EQ(home.has_value(), row.accepted) << (home ? "" : home.error().message);
        if (home) {
            EXPECT_EQ(*home, fallback);
        }
        EXPECT_FALSE(fs::exists(elsewhere / ".kavra"));
    }

    // The last row left a file at this path. With it gone, the folder is made by the call itself
    // and its mode can be checked.
    fs::remove_all(fallback);
    ASSERT_TRUE(fallback_home_dir());
    EXPECT_EQ(mode_of(fallback), 0700u);
}

}  // namespace
}  // namespace kavra
