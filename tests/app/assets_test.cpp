/*
 * Tests how the front end embedded in the program is looked up, unpacked and served, and how the
 * generator that embeds it accepts or refuses a folder. Responses are compared byte for byte with
 * the fixture files, and script hashes are computed again here with libsodium, so the expected
 * values do not come from the code under test. Broken data is tried through a table built in
 * memory and passed to the same serving function. The generator runs as a separate process on
 * temporary folders, and is judged by its exit code and output file.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/app_config.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; the generator is started with the same
// environment.
extern char** environ;

namespace kavra::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const fs::path fixture = fs::path(KAVRA_TEST_SOURCE_DIR) / "fixtures" / "web";
const std::string site = "https://kavra.app";

// Names are compared with exact letter case and the first match wins. An absent header gives
// nullopt, which stays distinct from a header with an empty value.
std::optional<std::string> header(const AssetResponse& response, std::string_view name)
{
    for (const auto& [key, value] : response.headers)
        if (key == name)
            return value;
    return std::nullopt;
}

// What `openssl dgst -sha256 -binary | base64` gives, as a CSP source.
std::string hash_of_file(const fs::path& path)
{
    std::string bytes = read_file(path);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The 32 digest bytes become 44 base64 characters, and the macro's length includes the
    // terminating zero, which is where the string conversion below ends.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

std::string expected_page_policy()
{
    // The whole header is compared as one string, so the order of directives and sources counts.
    // The hashes stand in the order main, quick, shared, the same as in script_hashes().
    return "base-uri 'none'; connect-src kavra-ipc:; default-src 'self'; font-src 'self' data:; "
           "frame-src https://kavra.app http://127.0.0.1:* blob:; "
           "img-src 'self' data: blob: https://kavra.app https://www.kavra.app http://127.0.0.1:* http://localhost:* "
           "kavra-asset:; "
           "media-src 'self' data: blob: https://kavra.app http://127.0.0.1:* kavra-asset:; object-src 'none'; "
           "script-src 'self' "
        + hash_of_file(fixture / "assets/main-Fx1tMa1n.js") + " " + hash_of_file(fixture / "assets/quick-Fx1tQu1k.js")
        + " " + hash_of_file(fixture / "assets/shared-Fx1tSh4r.js")
        + "; style-src 'self' 'unsafe-inline'; frame-ancestors kavra-app://localhost";
}

TEST(AppAssets, AnswersEachRequestWithTheRightFileTypeAndPolicy)
{
    struct Row {
        const char* name;
        std::string request;
        const char* file;  // under the fixture
        const char* mime;
        bool page;
    };
    // A path is tried as it stands, then as a page: /quick leads to quick.html. Whatever matches
    // nothing gets the main page with status 200, so front-end routes survive a reload. A foreign
    // origin gets the main page too, even though its path names quick.html. %61 is the letter "a",
    // so that row must find the shared script.
    const Row rows[] = {
        {"root", "/", "index.html", "text/html", true},
        {"bare origin", "kavra-app://localhost", "index.html", "text/html", true},
        {"origin with slash", "kavra-app://localhost/", "index.html", "text/html", true},
        {"query and fragment", "/index.html?x=1#y", "index.html", "text/html", true},
        {"quick through .html", "/quick", "quick.html", "text/html", true},
        {"quick full uri", "kavra-app://localhost/quick?from=tray", "quick.html", "text/html", true},
        {"front-end route", "/c/abc", "index.html", "text/html", true},
        {"route with a dot", "/c/abc.json", "index.html", "text/html", true},
        {"other origin", "https://evil.example/quick.html", "index.html", "text/html", true},
        {"script", "/assets/main-Fx1tMa1n.js", "assets/main-Fx1tMa1n.js", "text/javascript", false},
        {"script trailing slash", "/assets/quick-Fx1tQu1k.js/", "assets/quick-Fx1tQu1k.js", "text/javascript", false},
        {"script percent-encoded letter", "/assets/sh%61red-Fx1tSh4r.js", "assets/shared-Fx1tSh4r.js",
         "text/javascript", false},
        {"style sheet", "/assets/shared-Fx1tSt1l.css", "assets/shared-Fx1tSt1l.css", "text/css", false},
        {"woff2", "/assets/Fixture-Regular-Fx1tW0f2.woff2", "assets/Fixture-Regular-Fx1tW0f2.woff2",
         "application/font-woff", false},
        {"woff", "/assets/Fixture-Regular-Fx1tW0ff.woff", "assets/Fixture-Regular-Fx1tW0ff.woff",
         "application/font-woff", false},
        {"truetype", "/assets/Fixture-Regular-Fx1tTtf0.ttf", "assets/Fixture-Regular-Fx1tTtf0.ttf",
         "application/font-sfnt", false},
    };
    const std::string policy = expected_page_policy();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto response = serve_app_asset(row.request, site);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, read_file(fixture / row.file));
        EXPECT_EQ(response.mime, row.mime);
        EXPECT_EQ(header(response, "Content-Type"), row.mime);
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "kavra-app://localhost");
        if (row.page) {
            EXPECT_EQ(header(response, "Content-Security-Policy"), policy);
        } else {
            EXPECT_EQ(header(response, "Content-Security-Policy"), std::nullopt);
        }
        // The exact count catches a header added by mistake: type and allowed origin on all of
        // these, plus the policy on pages.
        EXPECT_EQ(response.headers.size(), row.page ? 3u : 2u);
    }
}

TEST(AppAssets, ScriptHashesAreThoseOfTheEmbeddedScriptsInOrder)
{
    const auto& hashes = script_hashes();
    EXPECT_EQ(hashes[0], hash_of_file(fixture / "assets/main-Fx1tMa1n.js"));
    EXPECT_EQ(hashes[1], hash_of_file(fixture / "assets/quick-Fx1tQu1k.js"));
    EXPECT_EQ(hashes[2], hash_of_file(fixture / "assets/shared-Fx1tSh4r.js"));
    // Eight characters of "'sha256-", 44 of base64 and the closing quote make 53.
    for (auto hash : hashes)
        EXPECT_EQ(hash.size(), 53u);
}

TEST(AppAssets, LookupNeedsTheExactKey)
{
    const AssetTable& table = embedded_assets();
    EXPECT_TRUE(unpack_asset(table, "/index.html"));
    // The fallbacks belong to serving, not to the look-up: "/" yields a page when requested but is
    // no key of the table. A near miss must fail here, although the index has a slot for whatever
    // a key hashes to.
    for (std::string_view key : {"index.html", "/index.htm", "/index.html ", "/INDEX.html", "", "/"})
        EXPECT_FALSE(unpack_asset(table, key)) << key;
}

// A table of our own making: the fixture's main page, plus entries whose data is broken.
struct MadeTable {
    // The strings own the bytes that key_views points into, so they must stay unchanged once the
    // views are taken. A copy of the whole struct would still point into the original.
    std::vector<std::string> keys;
    std::vector<std::string> blobs;
    std::vector<EmbeddedAsset> entries;
    std::vector<std::string_view> key_views;
    AssetIndex index;
    AssetTable table;

    explicit MadeTable(std::vector<std::pair<std::string, std::string>> files)
    {
        for (auto& [key, blob] : files) {
            keys.push_back(key);
            blobs.push_back(blob);
        }
        // A second loop is needed: growing keys while views were being taken could move the
        // strings and leave earlier views dangling.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            entries.push_back({keys[i], blobs[i]});
            key_views.push_back(keys[i]);
        }
        // build_asset_index gives nothing for repeated keys, so callers must pass distinct ones.
        // The script hashes are borrowed from the program's own table.
        index = *build_asset_index(key_views);
        table = AssetTable{entries, index.slots, index.seed, embedded_assets().script_hashes};
    }
};

TEST(AppAssets, EntryThatDoesNotUnpackGivesWayToTheNextCandidate)
{
    std::string index_blob(embedded_assets().find("/index.html")->brotli);
    std::string quick_blob(embedded_assets().find("/quick.html")->brotli);
    // /garbage fails to unpack and /garbage.html takes over. /cut has no .html entry, so
    // /cut/index.html is next. /tail holds a complete stream plus one byte, which must count as
    // broken too, and with no other candidate the main page answers. /quick reaches the empty
    // /quick.html and ends the same way.
    MadeTable made({
        {"/index.html", index_blob},
        {"/garbage", "this is not brotli"},
        {"/garbage.html", quick_blob},
        {"/cut", quick_blob.substr(0, quick_blob.size() / 2)},
        {"/cut/index.html", quick_blob},
        {"/tail", quick_blob + "x"},
        {"/quick.html", ""},
    });
    struct Row {
        const char* name;
        const char* request;
        const char* file;
    } rows[] = {
        {"not brotli: the .html candidate", "/garbage", "quick.html"},
        {"cut short: the /index.html candidate", "/cut", "quick.html"},
        {"bytes after the stream: the main page", "/tail", "index.html"},
        {"empty data: the main page", "/quick", "index.html"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto response = serve_app_asset(made.table, row.request, site);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, read_file(fixture / row.file));
        EXPECT_EQ(response.mime, "text/html");
    }
}

TEST(AppAssets, IndexHasOneSlotPerKeyAndRefusesRepeatedKeys)
{
    // The strings are complete before the views are made, and they outlive the index built from
    // them.
    std::vector<std::string> owned;
    for (int i = 0; i < 300; ++i)
        owned.push_back("/assets/file-" + std::to_string(i) + ".js");
    std::vector<std::string_view> keys(owned.begin(), owned.end());
    auto index = build_asset_index(keys);
    ASSERT_TRUE(index);
    // Counts how often each key's number occurs in the slots. Negative slots are empty; a count of
    // 0 would be a lost key, and 2 a doubled one.
    std::vector<int> seen(keys.size(), 0);
    for (auto slot : index->slots)
        if (slot >= 0)
            ++seen[static_cast<std::size_t>(slot)];
    for (int count : seen)
        EXPECT_EQ(count, 1);

    keys.push_back(keys.front());
    EXPECT_FALSE(build_asset_index(keys));
}

// The generator, run on front ends written in a temporary folder.
class EmbedAssets : public ::testing::Test {
protected:
    TempDir dir_;

    // Copies the two pages, the three scripts and the style sheet, a set the generator accepts.
    // copy_file does not create folders, so the parent is made first.
    void write_good(const fs::path& dist)
    {
        for (const char* file : {"index.html", "quick.html", "assets/main-Fx1tMa1n.js", "assets/quick-Fx1tQu1k.js",
                                 "assets/shared-Fx1tSh4r.js", "assets/shared-Fx1tSt1l.css"}) {
            fs::create_directories((dist / file).parent_path());
            fs::copy_file(fixture / file, dist / file);
        }
    }

    // Returns the generator's exit code, or -1 when it could not be started or was ended by a
    // signal, so a crash is never mistaken for a refusal with code 1.
    int run(const fs::path& dist, const fs::path& out)
    {
        // The argument list needs writable char pointers, hence the local strings, which live
        // until the call returns. The list must end with a null pointer.
        std::string program = KAVRA_EMBED_ASSETS_PATH;
        std::string a = dist.string();
        std::string b = out.string();
        char* argv[] = {program.data(), a.data(), b.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 2 is the child's standard error; it is discarded so that expected refusals do
        // not clutter the test output.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // posix_spawn returns the error number itself, with 0 for success.
        int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(EmbedAssets, RefusesFrontEndsThatBreakTheRules)
{
    // A row spoils one thing in an otherwise good copy, so the refusal can be traced to that rule.
    // The script rows cover an upper-case tag, code inside an element that also has a src, and
    // data-src, which must not be taken for src.
    struct Row {
        const char* name;
        void (*spoil)(const fs::path& dist);
    } rows[] = {
        {"no quick page", [](const fs::path& d) { fs::remove(d / "quick.html"); }},
        {"no index page", [](const fs::path& d) { fs::remove(d / "index.html"); }},
        {"no shared script", [](const fs::path& d) { fs::remove(d / "assets/shared-Fx1tSh4r.js"); }},
        {"a fourth script", [](const fs::path& d) { write_file(d / "assets/extra-AAAAAAAA.js", "1"); }},
        {"two main scripts", [](const fs::path& d) { write_file(d / "assets/main-BBBBBBBB.js", "1"); }},
        {"a module script elsewhere", [](const fs::path& d) { write_file(d / "main-CCCCCCCC.js", "1"); }},
        {"an .mjs script", [](const fs::path& d) { write_file(d / "assets/x.mjs", "1"); }},
        {"inline script in a page",
         [](const fs::path& d) { write_file(d / "quick.html", "<html><SCRIPT>alert(1)</SCRIPT></html>"); }},
        {"code beside a src",
         [](const fs::path& d) { write_file(d / "index.html", "<script src=\"/a.js\">alert(1)</script>"); }},
        {"script with a data-src only",
         [](const fs::path& d) { write_file(d / "index.html", "<script data-src=\"/a.js\"></script>"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder for each row, so that what one row spoils cannot affect the next.
        fs::path dist = dir_ / row.name;
        write_good(dist);
        row.spoil(dist);
        fs::path out = dir_ / (std::string(row.name) + ".cpp");
        EXPECT_EQ(run(dist, out), 1);
        // A refusal must not leave a partial source file that a build could pick up.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(EmbedAssets, WritesTheTableOfAGoodFrontEnd)
{
    fs::path dist = dir_ / "dist";
    write_good(dist);
    // A script element that only loads a file is fine, in any letter case and with blanks.
    write_file(dist / "index.html", "<!doctype html><SCRIPT type=module src = \"/assets/main-Fx1tMa1n.js\">\n</script>");
    fs::path out = dir_ / "table.cpp";
    // An assertion, because the file read next exists just when the generator succeeded.
    ASSERT_EQ(run(dist, out), 0);
    std::string source = read_file(out);
    for (const char* file : {"assets/main-Fx1tMa1n.js", "assets/quick-Fx1tQu1k.js", "assets/shared-Fx1tSh4r.js"})
        EXPECT_NE(source.find(hash_of_file(dist / file)), std::string::npos) << file;
    // Position in the source stands for order in the table: main before quick, quick before
    // shared, as the page policy lists them.
    EXPECT_LT(source.find(hash_of_file(dist / "assets/main-Fx1tMa1n.js")),
              source.find(hash_of_file(dist / "assets/quick-Fx1tQu1k.js")));
    EXPECT_LT(source.find(hash_of_file(dist / "assets/quick-Fx1tQu1k.js")),
              source.find(hash_of_file(dist / "assets/shared-Fx1tSh4r.js")));
    // Keys are written with a leading slash and quoted, the form in which the look-up expects
    // them.
    EXPECT_NE(source.find("\"/assets/shared-Fx1tSt1l.css\""), std::string::npos);
}

}  // namespace
}  // namespace kavra::app
