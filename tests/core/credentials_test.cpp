/*
 * Pins down what a Credentials store leaves on disk, byte for byte, and how it answers when its
 * file is absent, damaged, unreadable or shared by threads. The tests plant raw text at a path in
 * a temporary folder, drive a store on that path, then look at the file itself: its text, inode,
 * mode or neighbours. Single changes go through the setters. A change to the whole set of secrets
 * takes the lock, loads, edits and saves, handing the held lock to both calls.
 */
#include "core/credentials.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/store.hpp"

namespace kavra {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so no test sees another's folder. The
// constructor only picks the file's path; the file stays absent until a test or the store creates
// it.
class CredentialsTest : public testing::Test {
protected:
    CredentialsTest()
    {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable string.
        std::string pattern = (fs::temp_directory_path() / "kavra-credentials-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        file_ = dir_ / ".credentials.json";
    }
    ~CredentialsTest() override
    {
        // The error_code overload reports a failed removal without throwing, which in a destructor
        // would end the whole test run.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the store reads it. Earlier content is truncated.
    void put(const std::string& bytes) { std::ofstream(file_, std::ios::binary) << bytes; }
    std::string bytes() const
    {
        // A failed read becomes a marker text that no expected content equals, so the comparison
        // fails with a readable message.
        auto text = read_text_file(file_);
        return text ? *text : std::string("<no file>");
    }
    std::vector<std::string> names() const
    {
        // Names starting with a dot are listed too, which the store's own file needs; the order is
        // unspecified.
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_))
            out.push_back(entry.path().filename().string());
        return out;
    }
    ino_t inode() const
    {
        struct stat info {};
        EXPECT_EQ(::stat(file_.c_str(), &info), 0);
        return info.st_ino;
    }

    fs::path dir_;
    fs::path file_;
};

TEST_F(CredentialsTest, WritesTheExactCompactForm)
{
    struct Row {
        const char* name;
        const char* before;  // nullptr: no file
        std::function<Result<void>(Credentials&)> change;
        const char* after;
    };
    const Row rows[] = {
        {"login on an empty store: token, user, then empty providers", nullptr,
         [](Credentials& c) {
             // The user's members go in as name, id and come out as id, name; the Cyrillic text is
             // written as it is, not as escapes.
             return c.set_login(KavraLogin{"tok", Json{{"name", "Аня"}, {"id", 7}}});
         },
         R"({"kavra":{"token":"tok","user":{"id":7,"name":"Аня"}},"providers":{}})"},
        {"login without a user writes null", nullptr,
         [](Credentials& c) { return c.set_login(KavraLogin{"tok", nullptr}); },
         R"({"kavra":{"token":"tok","user":null},"providers":{}})"},
        {"provider keys in id byte order whatever the insertion order", nullptr,
         [](Credentials& c) -> Result<void> {
             // The lock lives until the lambda returns, so it covers the load, the edit and the
             // save as one step.
             auto held = c.lock();
             auto secrets = c.load(held);
             if (!secrets)
                 return secrets.error();
             // By byte value 'B' (0x42) comes before 'a' (0x61) and 'b' (0x62), so the insertion
             // order b, a, B is saved as B, a, b.
             secrets->providers["b"] = "1";
             secrets->providers["a"] = "2";
             secrets->providers["B"] = "3";
             return c.save(*secrets, held);
         },
         R"({"providers":{"B":"3","a":"2","b":"1"}})"},
        {"telegram token after providers", nullptr,
         [](Credentials& c) { return c.set_telegram_token("123:abc"); },
         R"({"providers":{},"telegram":"123:abc"})"},
        {"unknown members are dropped, members in any order are read",
         R"({"version":2,"telegram":"t","providers":{"p":"k"}})",
         [](Credentials& c) { return c.set_login(KavraLogin{"x", true}); },
         R"({"kavra":{"token":"x","user":true},"providers":{"p":"k"},"telegram":"t"})"},
        {"removing the login and the token", R"({"kavra":{"token":"x","user":1},"providers":{},"telegram":"t"})",
         [](Credentials& c) -> Result<void> {
             auto removed = c.set_login(std::nullopt);
             if (!removed)
                 return removed;
             return c.set_telegram_token(std::nullopt);
         },
         R"({"providers":{}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one folder: without this, a row that expects no file would start from the
        // previous row's result. Removing an absent file is not an error.
        fs::remove(file_);
        if (row.before)
            put(row.before);
        Credentials credentials(file_);
        ASSERT_TRUE(row.change(credentials));
        EXPECT_EQ(bytes(), row.after);
    }
}

TEST_F(CredentialsTest, ReadsBackWhatItWrote)
{
    Credentials credentials(file_);
    ASSERT_TRUE(credentials.set_login(KavraLogin{"tok", nullptr}));
    auto login = credentials.login();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->token, "tok");
    // A login whose user is null still counts as a login and is told apart from having none.
    EXPECT_TRUE(login->user.is_null());

    // The file changes behind the same object, so the empty login that follows shows that reads go
    // back to the file.
    put(R"({})");
    EXPECT_FALSE(credentials.login());
    auto keys = credentials.provider_keys();
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());
    // Reading does not rewrite the file into the form a save would give it, with its providers
    // member.
    EXPECT_EQ(bytes(), "{}");
}

TEST_F(CredentialsTest, DamagedFileIsSetAsideAndTheStoreStartsEmpty)
{
    // Each text must be rejected as a whole. The nesting row is well-formed JSON, 5000 opening
    // brackets matched by 5000 closing ones, so only its depth can condemn it.
    const struct {
        const char* name;
        std::string text;
    } rows[] = {
        {"member given twice", R"({"telegram":"a","telegram":"b"})"},
        {"key given twice inside providers", R"({"providers":{"a":"1","a":"2"}})"},
        {"providers null", R"({"providers":null})"},
        {"provider key not text", R"({"providers":{"a":1}})"},
        {"login without token", R"({"kavra":{"user":{}}})"},
        {"login not an object", R"({"kavra":"tok"})"},
        {"telegram not text", R"({"telegram":5})"},
        {"top level not an object", "[]"},
        {"not JSON", "{\"providers\":"},
        {"nesting past the limit", R"({"kavra":{"token":"t","user":)" + std::string(5000, '[')
                                       + std::string(5000, ']') + "}}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The file set aside by the previous row must go too, or the count of one below would
        // fail. The names are collected first, so nothing is deleted during the directory walk.
        for (const auto& name : names())
            fs::remove(dir_ / name);
        put(row.text);
        Credentials credentials(file_);

        testing::internal::CaptureStderr();
        auto keys = credentials.provider_keys();
        std::string said = testing::internal::GetCapturedStderr();

        ASSERT_TRUE(keys);
        EXPECT_TRUE(keys->empty());
        EXPECT_EQ(said, ".credentials.json повреждён — отложен рядом, начат новый\n");
        // One entry means the damaged file was moved, not copied, and that the read alone created
        // no replacement.
        auto left = names();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].rfind(".credentials.json.broken-", 0), 0u) << left[0];
    }
}

TEST_F(CredentialsTest, UnchangedValueIsNotWritten)
{
    Credentials credentials(file_);
    ASSERT_TRUE(credentials.set_telegram_token(std::nullopt));
    EXPECT_FALSE(fs::exists(file_)) << "removing an absent token wrote a file";
    ASSERT_TRUE(credentials.provider_keys());
    EXPECT_FALSE(fs::exists(file_)) << "reading created a file";

    const KavraLogin login{"tok", Json{{"id", 1}}};
    ASSERT_TRUE(credentials.set_login(login));
    const ino_t first = inode();
    // Every real write replaces the file through a rename, so a new inode shows a write.
    ASSERT_TRUE(credentials.set_login(login));
    ASSERT_TRUE(credentials.set_telegram_token(std::nullopt));
    EXPECT_EQ(inode(), first);
    // One write separates the two inode readings. The replacement exists beside the old file
    // before the rename, so it cannot have the same number.
    ASSERT_TRUE(credentials.set_telegram_token("t"));
    EXPECT_NE(inode(), first);
}

TEST_F(CredentialsTest, FileIsPrivate)
{
    put(R"({"providers":{}})");
    // Set explicitly so that the starting mode does not depend on the umask; the save must narrow
    // 0644 to 0600.
    fs::permissions(file_, fs::perms(0644));
    Credentials credentials(file_);
    ASSERT_TRUE(credentials.set_telegram_token("t"));
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CredentialsTest, UnreadableFileIsLeftAloneAndReported)
{
    // A folder in the file's place cannot be read as a file.
    fs::create_directory(file_);
    Credentials credentials(file_);
    // An unreadable file looks here like one without a login; the reason comes out through the
    // setter and the key read.
    EXPECT_FALSE(credentials.login());
    auto set = credentials.set_login(KavraLogin{"tok", nullptr});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message.rfind("не удалось прочитать .credentials.json: ", 0), 0u)
        << set.error().message;
    auto keys = credentials.provider_keys();
    ASSERT_FALSE(keys);
    // Unlike damaged text, what cannot be read is not moved aside.
    EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(CredentialsTest, FailedSaveIsReportedWithTheFileName)
{
    Credentials credentials(file_);
    fs::create_directory(file_);
    // With an entry inside, the folder cannot be removed as an empty one could, so it keeps
    // blocking the save.
    std::ofstream(file_ / "x") << "x";
    auto held = credentials.lock();
    // Saving without a load first makes the error come from the write, not from reading the
    // folder.
    auto saved = credentials.save(Secrets{}, held);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message.rfind("не удалось сохранить .credentials.json: ", 0), 0u)
        << saved.error().message;
}

TEST_F(CredentialsTest, CallersHoldingTheLockLoseNoChange)
{
    Credentials credentials(file_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the shared
        // store outlives the threads, which are joined below.
        threads.emplace_back([&credentials, t] {
            for (int i = 0; i < 10; ++i) {
                // Released at the end of each round, so the threads can interleave between rounds
                // but not between a load and its save.
                auto held = credentials.lock();
                auto secrets = credentials.load(held);
                ASSERT_TRUE(secrets);
                // Keys run from p0-0 to p7-9 without repeats, so a save based on a stale load
                // would show as a missing key.
                secrets->providers["p" + std::to_string(t) + "-" + std::to_string(i)] = "k";
                ASSERT_TRUE(credentials.save(*secrets, held));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    auto keys = credentials.provider_keys();
    ASSERT_TRUE(keys);
    // 8 threads times 10 rounds.
    EXPECT_EQ(keys->size(), 80u);
}

}  // namespace
}  // namespace kavra
