/*
 * Exercises the move of old settings, credentials, attachments and chats into the home folder,
 * using real files in a temporary directory. Most cases arrange old files, call the fixture's
 * migrate(), which wires in a recording chat store and captures stderr, then compare the exact
 * report with what lies on disk. Table rows share one fixture, so each row wipes the folders it
 * uses before arranging its own state. Two cases leave this path: one passes a real App and sets
 * the XDG variables, the other forks child processes and kills them during the copy.
 */
#include "app/migrate.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "chats/run_journal.hpp"
#include "host/app.hpp"
#include "host/main_queue.hpp"
#include "core/credentials.hpp"
#include "core/home.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "support/temp_dir.hpp"

namespace kavra::app {

using host::App;
using host::MainQueue;
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Plays the chat store: reads old chat files as JSON and records what is saved.
struct ChatLog {
    // Holds accepted chats in call order. A refused save leaves no entry, because save_chat
    // returns the error before it records.
    std::vector<Json> saved;
    // Gets one home path for each store the migration opens, so its size also shows how often that
    // happened.
    std::vector<fs::path> opened_on;
    // While set, every save_chat call fails with this text.
    std::optional<std::string> save_failure;
};

// Keeps its results in a log owned by the test, because the store itself is handed to the
// migration as a unique_ptr and may be gone by the time the test looks. The log must outlive the
// store.
class FakeChatStore final : public MigrationChatStore {
public:
    explicit FakeChatStore(ChatLog& log)
        : log_(log)
    {
    }
    // Separates three outcomes: a missing file is a success holding an empty optional, any other
    // read failure or broken JSON is an error, and the rest is the parsed chat.
    Result<std::optional<Json>> read_old_chat_json(const fs::path& file) override
    {
        auto text = read_text_file(file);
        if (!text) {
            if (text.error().code == ErrorCode::not_found)
                return std::optional<Json>();
            return std::move(text).error();
        }
        auto json = parse_json(*text);
        if (!json)
            return std::move(json).error();
        return std::optional<Json>(std::move(*json));
    }
    Result<void> save_chat(const Json& chat) override
    {
        if (log_.save_failure)
            return Error(*log_.save_failure);
        log_.saved.push_back(chat);
        return {};
    }

private:
    ChatLog& log_;
};

// Lists direct children only and sorts them, since directory order is unspecified and the tests
// compare with literal lists. A folder that cannot be opened gives an empty list.
std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overloads keep a missing folder from throwing, so the caller sees a failed
    // comparison instead of an aborted test.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Exactly 20 characters, the shortest token the session rows expect to become a login. The
// 19-character row is the same text without its last letter.
const std::string token_20 = "abcdefghijklmnopqrst";

// The old folders exist from the start but the home folder is only named, so a test can tell
// whether the migration created it. Members are public because the row lambdas reach them through
// a MigrateTest&, which protected access from a derived test class would not allow.
class MigrateTest : public testing::Test {
public:
    MigrateTest()
    {
        home_.dir = root_.path() / "home";
        folders_ = {root_.path() / "config" / "app.kavra.desktop", root_.path() / "data" / "app.kavra.desktop"};
        fs::create_directories(folders_.config);
        fs::create_directories(folders_.data);
    }

    fs::path config(const std::string& name) const { return folders_.config / name; }
    fs::path data(const std::string& name) const { return folders_.data / name; }
    fs::path home(const std::string& name) const { return home_.dir / name; }

    // Runs the migration and returns what it wrote to the standard error stream.
    std::string migrate(bool with_chat_store = true)
    {
        // Without a chat store open_chats is simply left unassigned; that is the state the "no
        // chat store" row runs in.
        MigrationSources sources{folders_, {}};
        if (with_chat_store) {
            sources.open_chats = [this](const fs::path& home) -> std::unique_ptr<MigrationChatStore> {
                chats_.opened_on.push_back(home);
                return std::make_unique<FakeChatStore>(chats_);
            };
        }
        // Capture spans just the migration call, so output from arranging a test cannot mix with
        // the report being compared.
        testing::internal::CaptureStderr();
        migrate_old_data(home_, sources, credentials_);
        return testing::internal::GetCapturedStderr();
    }
    // Builds the one line a successful start prints. The caller gives the names already joined in
    // report order: "attachments, chats" yields the home path, a colon, that list and a newline.
    std::string moved_line(const std::string& list) const
    {
        return "перенесено в " + home_.dir.string() + ": " + list + "\n";
    }

    // Must stay the first member: the initializer of credentials_ and the constructor body both
    // use its path, and it is destroyed after everything that lies inside it.
    TempDir root_;
    KavraHome home_;
    OldDataFolders folders_;
    // Spells out "home" again because home_.dir is filled in the constructor body, after this
    // initializer has run. Both must name the same folder.
    Credentials credentials_{root_.path() / "home" / ".credentials.json"};
    ChatLog chats_;
};

// Both old folders hold files that would otherwise move, so the empty report, the absent home and
// the untouched names show that from_env alone stops the whole migration.
TEST_F(MigrateTest, AHomeFromKavraHomeNeverReceivesOldData)
{
    write_file(config("settings.json"), "{}");
    write_file(data("session.json"), R"({"token":")" + token_20 + R"("})");
    home_.from_env = true;
    EXPECT_EQ(migrate(), "");
    EXPECT_FALSE(fs::exists(home_.dir));
    EXPECT_EQ(names_in(folders_.config), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(names_in(folders_.data), std::vector<std::string>{"session.json"});
}

// Anything already under the target name keeps the old file where it is, while a leftover from an
// interrupted copy does not count. With settings.json.moved taken, the old file is expected as
// settings.json.moved-2.
TEST_F(MigrateTest, ConfigFilesAreCopiedOnlyWhenTheHomeHasNone)
{
    struct Row {
        const char* name;
        std::function<void(MigrateTest&)> arrange;
        std::string old_name_after;  // the old file's name afterwards
        std::string home_content;    // settings.json in the home folder afterwards
        // True when the report names settings.json. It also selects the rows that check for
        // temporary files left by the copy.
        bool listed;
    };
    const std::vector<Row> rows = {
        {"old file only", [](MigrateTest&) {}, "settings.json.moved", R"({"theme":"dark"})", true},
        {"aside name taken",
         [](MigrateTest& t) { write_file(t.config("settings.json.moved"), "older"); },
         "settings.json.moved-2", R"({"theme":"dark"})", true},
        {"home already has one", [](MigrateTest& t) { write_file(t.home("settings.json"), "mine"); },
         "settings.json", "mine", false},
        {"a dangling link in the home counts as something there",
         [](MigrateTest& t) {
             // Creating a link does not create its parent folder, and the home does not exist yet
             // at this point.
             fs::create_directories(t.home_.dir);
             // The target never exists, so a check that follows links would call the name free.
             // The row's expected content is empty because reading through the link finds no file.
             fs::create_symlink(t.home_.dir / "nowhere", t.home("settings.json"));
         },
         "settings.json", "", false},
        {"stale temporary file from a killed copy",
         [](MigrateTest& t) { write_file(t.home("settings.json.tmp"), R"({"theme)"); }, "settings.json.moved",
         R"({"theme":"dark"})", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The row before may have left a copied settings.json here and a .moved name in the config
        // folder, and either would change this row's outcome.
        fs::remove_all(home_.dir);
        fs::remove_all(folders_.config);
        write_file(config("settings.json"), R"({"theme":"dark"})");
        // Runs after the wipe and after the old file is written, so a row can add to both folders
        // without losing its additions.
        row.arrange(*this);

        std::string err = migrate();
        EXPECT_EQ(err, row.listed ? moved_line("settings.json") : "");
        EXPECT_TRUE(fs::exists(config(row.old_name_after)));
        EXPECT_EQ(read_file(home("settings.json")), row.home_content);
        // The copy's own temporary file is gone; a killed copy's leftover is no copy.
        if (row.listed) {
            // Looks for names starting with ".settings.json.", with the leading dot. The planted
            // "settings.json.tmp" has none and so does not trip the check.
            for (const auto& entry : fs::directory_iterator(home_.dir))
                EXPECT_FALSE(entry.path().filename().string().starts_with(".settings.json.")) << entry.path();
        }
    }
}

// A file that cannot give a login, being too short, broken or of the wrong type, is still set
// aside and reported, so it is not tried at every start. Only an already stored login leaves the
// old file in place.
TEST_F(MigrateTest, OldSessionBecomesTheLoginWhenLongEnough)
{
    struct Row {
        const char* name;
        std::string file;
        // Saved through set_login before the start; when empty, the home has no credentials file
        // at all.
        std::optional<KavraLogin> stored_before;
        std::optional<KavraLogin> login_after;
        bool moved;
    };
    const std::vector<Row> rows = {
        {"20-byte token with a user", R"({"token":")" + token_20 + R"(","user":{"id":1},"extra":2})", {},
         KavraLogin{token_20, Json{{"id", 1}}}, true},
        {"19-byte token", R"({"token":"abcdefghijklmnopqrs"})", {}, std::nullopt, true},
        {"not JSON", "{", {}, std::nullopt, true},
        {"token not a string", R"({"token":12345678901234567890123})", {}, std::nullopt, true},
        {"a login is already stored", R"({"token":")" + token_20 + R"("})", KavraLogin{"stored-token", nullptr},
         KavraLogin{"stored-token", nullptr}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // This deletes the credentials file too. The second row expects no login although the
        // first one stored one, so the reused credentials_ object has to notice that the file is
        // gone.
        fs::remove_all(home_.dir);
        fs::remove_all(folders_.data);
        write_file(data("session.json"), row.file);
        if (row.stored_before) {
            ASSERT_TRUE(credentials_.set_login(row.stored_before));
        }

        std::string err = migrate();
        EXPECT_EQ(credentials_.login(), row.login_after);
        EXPECT_EQ(fs::exists(data("session.json.moved")), row.moved);
        EXPECT_EQ(fs::exists(data("session.json")), !row.moved);
        EXPECT_EQ(err, row.moved ? moved_line("session.json") : "");
    }
}

// The old keys are taken all or none: in {"a":"k1","b":2} the number makes "a" be dropped as well.
// An empty key is skipped without creating a credentials file, and one stored key of another name
// is enough to leave the old file untouched.
TEST_F(MigrateTest, OldProviderKeysAreMergedIntoAnEmptyStore)
{
    struct Row {
        const char* name;
        std::string file;
        std::map<std::string, std::string> stored_before;
        std::map<std::string, std::string> keys_after;
        // Tells whether the credentials file exists afterwards, not who wrote it: in the row with
        // a stored key it comes from the arrangement.
        bool credentials_written;
        bool moved;
    };
    const std::vector<Row> rows = {
        {"two keys", R"({"a":"k1","b":"k2"})", {}, {{"a", "k1"}, {"b", "k2"}}, true, true},
        {"only an empty key", R"({"p":""})", {}, {}, false, true},
        {"a value that is not text", R"({"a":"k1","b":2})", {}, {}, false, true},
        {"a key is already stored", R"({"a":"k1"})", {{"z", "kz"}}, {{"z", "kz"}}, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(home_.dir);
        fs::remove_all(folders_.data);
        write_file(data("provider-keys.json"), row.file);
        if (!row.stored_before.empty()) {
            // The save needs the lock as an argument, and the enclosing block releases it before
            // migrate() starts.
            auto held = credentials_.lock();
            ASSERT_TRUE(credentials_.save(Secrets{std::nullopt, row.stored_before, std::nullopt}, held));
        }

        std::string err = migrate();
        auto keys = credentials_.provider_keys();
        ASSERT_TRUE(keys);
        EXPECT_EQ(*keys, row.keys_after);
        EXPECT_EQ(fs::exists(credentials_.path()), row.credentials_written);
        EXPECT_EQ(fs::exists(data("provider-keys.json.moved")), row.moved);
        EXPECT_EQ(err, row.moved ? moved_line("provider-keys.json") : "");
    }
}

// The old file may be set aside only once its keys are on disk. If it were renamed after a failed
// save, a later start would no longer find the keys.
TEST_F(MigrateTest, ProviderKeysStayWhenTheCredentialsCannotBeWritten)
{
    write_file(data("provider-keys.json"), R"({"a":"k1"})");
    // The writer's own seam makes the credentials' save fail.
    ScopedAtomicWriteFault fault({.fail_at = AtomicWriteStep::rename, .only_for = home(".credentials.json")});
    std::string err = migrate();
    // Compares the beginning only, because the rest of the line is the error text of the failed
    // write.
    EXPECT_TRUE(err.starts_with("перенос ключей: не удалось сохранить .credentials.json: ")) << err;
    EXPECT_TRUE(fs::exists(data("provider-keys.json")));
}

TEST_F(MigrateTest, AttachmentsCopyRegularFilesOnly)
{
    write_file(data("attachments/a.png"), "A");
    write_file(data("attachments/b.txt"), "B");
    write_file(data("attachments/b.txt.tmp"), "not a temporary file");
    write_file(data("attachments/sub/c.txt"), "C");
    write_file(root_.path() / "elsewhere.txt", "outside");
    // The link leads to a regular file, so a type check that follows links would wrongly copy the
    // outside text.
    fs::create_symlink(root_.path() / "elsewhere.txt", data("attachments/link.txt"));

    EXPECT_EQ(migrate(), moved_line("attachments"));
    EXPECT_EQ(names_in(home("attachments")), (std::vector<std::string>{"a.png", "b.txt", "b.txt.tmp"}));
    EXPECT_EQ(read_file(home("attachments/b.txt")), "B");
    EXPECT_EQ(read_file(home("attachments/b.txt.tmp")), "not a temporary file");
    EXPECT_FALSE(fs::exists(data("attachments")));
    // The old folder is renamed as a whole, which is why the entries that were not copied are
    // still listed here.
    EXPECT_EQ(names_in(data("attachments.moved")),
              (std::vector<std::string>{"a.png", "b.txt", "b.txt.tmp", "link.txt", "sub"}));
}

// A single file in the new folder blocks the whole step: the two folders are not merged, and
// nothing is reported.
TEST_F(MigrateTest, AttachmentsStayWhenTheNewFolderIsInUse)
{
    write_file(data("attachments/a.png"), "A");
    write_file(home("attachments/mine.png"), "M");
    EXPECT_EQ(migrate(), "");
    EXPECT_EQ(names_in(home("attachments")), std::vector<std::string>{"mine.png"});
    EXPECT_TRUE(fs::exists(data("attachments/a.png")));
}

// An attachment path inside the old attachments folder is rewritten to the same name under the
// home, while a path elsewhere is kept. No attachment file exists in this case, so the rewriting
// depends on the path text and not on a copy having been made.
TEST_F(MigrateTest, OldChatsAreSavedThroughTheChatStore)
{
    std::string old_attachment = (folders_.data / "attachments" / "f.png").string();
    Json chat = {
        {"id", "a"},
        {"title", "Старый чат"},
        {"messages",
         Json::array({{{"role", "user"},
                       {"attachments", Json::array({{{"path", old_attachment}, {"name", "f.png"}},
                                                    {{"path", "/somewhere/else/g.png"}, {"name", "g.png"}}})}}})},
    };
    write_file(data("chats/a.json"), dump_compact(chat));
    // Neither the index nor the .jsonl file counts as an old chat: one save is expected although
    // three files end up in chats.moved.
    write_file(data("chats/index.json"), "[]");
    write_file(data("chats/b.jsonl"), "{}\n");

    EXPECT_EQ(migrate(), moved_line("chats"));
    ASSERT_EQ(chats_.saved.size(), 1u);
    EXPECT_EQ(chats_.opened_on, std::vector<fs::path>{home_.dir});
    const Json& attachments = chats_.saved[0]["messages"][0]["attachments"];
    EXPECT_EQ(attachments[0]["path"], (home_.dir / "attachments" / "f.png").string());
    EXPECT_EQ(attachments[1]["path"], "/somewhere/else/g.png");
    EXPECT_EQ(chats_.saved[0]["title"], "Старый чат");
    EXPECT_EQ(names_in(data("chats.moved")), (std::vector<std::string>{"a.json", "b.jsonl", "index.json"}));
}

// One chat failing does not stop the others or the step. bad.json fails while being read and
// good.json while being saved; each gets its own line, and the folder is still set aside and
// listed.
TEST_F(MigrateTest, ChatsThatCannotBeTakenOverAreReported)
{
    write_file(data("chats/bad.json"), "{");
    write_file(data("chats/good.json"), R"({"id":"good","messages":[]})");
    // good.json parses, so this makes it fail at the save and its line carries this text after the
    // file name.
    chats_.save_failure = "недопустимый id чата";
    EXPECT_EQ(migrate(), "перенос чата bad.json: файл не читается — остаётся в прежней папке\n"
                         "перенос чата good.json: недопустимый id чата\n"
                             + moved_line("chats"));
    EXPECT_EQ(names_in(data("chats.moved")), (std::vector<std::string>{"bad.json", "good.json"}));
}

TEST_F(MigrateTest, ChatsStayWhenTheHomeHoldsChatsOrNoStoreExists)
{
    struct Row {
        const char* name;
        // Created in the home's chats folder before the start. Their content is the same in each
        // case, so only the names can make a difference.
        std::vector<std::string> home_files;
        bool with_store;
        bool migrated;
    };
    const Row rows[] = {
        {"home holds a chat", {"c1.jsonl"}, true, false},
        {"home holds an old-format chat", {"c1.json"}, true, false},
        {"home holds only an index and others", {"index.json", "INDEX.jsonl", "notes.txt", "bad id.json"}, true, true},
        {"no chat store", {}, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(home_.dir);
        fs::remove_all(folders_.data);
        // Drops the saves recorded for the row before; otherwise saved.size() would add up over
        // the rows.
        chats_ = ChatLog{};
        write_file(data("chats/a.json"), R"({"id":"a","messages":[]})");
        for (const auto& name : row.home_files)
            write_file(home("chats") / name, "{}");

        std::string err = migrate(row.with_store);
        EXPECT_EQ(chats_.saved.size(), row.migrated ? 1u : 0u);
        EXPECT_EQ(fs::exists(data("chats")), !row.migrated);
        // Where nothing migrates the report is empty too, so waiting for a chat store is not
        // announced as a failure.
        EXPECT_EQ(err, row.migrated ? moved_line("chats") : "");
    }
}

// The session and the provider keys go into the same credentials file and both are listed, so a
// login stored in the same start does not make the key store count as filled. The second start is
// silent because the old names are gone.
TEST_F(MigrateTest, EverythingAtOnceThenASecondStartIsSilent)
{
    write_file(config("settings.json"), R"({"theme":"dark"})");
    write_file(config("providers.json"), "[]");
    write_file(data("session.json"), R"({"token":")" + token_20 + R"("})");
    write_file(data("provider-keys.json"), R"({"a":"k1"})");
    write_file(data("attachments/a.png"), "A");
    write_file(data("chats/a.json"), R"({"id":"a","messages":[]})");

    std::string err = migrate();
    EXPECT_EQ(err, moved_line("settings.json, providers.json, session.json, provider-keys.json, attachments, chats"));
    EXPECT_EQ(read_file(home("providers.json")), "[]");
    EXPECT_EQ(migrate(), "");
}

// A variable counts only if it holds an absolute path: "rel" and the empty string give the same
// folders as unset variables, built from HOME.
TEST(OldDataFoldersTest, FollowTheXdgVariables)
{
    struct Row {
        const char* name;
        const char* config_home;  // null: unset
        const char* data_home;
        const char* home;
        std::optional<OldDataFolders> expected;
    };
    const Row rows[] = {
        {"defaults under the home directory", nullptr, nullptr, "/h",
         OldDataFolders{"/h/.config/app.kavra.desktop", "/h/.local/share/app.kavra.desktop"}},
        {"absolute variables", "/c", "/d", "/h", OldDataFolders{"/c/app.kavra.desktop", "/d/app.kavra.desktop"}},
        {"relative or empty variables are ignored", "rel", "", "/h",
         OldDataFolders{"/h/.config/app.kavra.desktop", "/h/.local/share/app.kavra.desktop"}},
    };
    // Copies the value, since a later setenv may invalidate the pointer getenv returned. An empty
    // optional records "unset", which differs from a variable set to an empty string.
    auto keep = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    // The counterpart of keep: an empty optional removes the variable, while an empty string is
    // really set.
    auto put = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    auto saved_config = keep("XDG_CONFIG_HOME");
    auto saved_data = keep("XDG_DATA_HOME");
    auto saved_home = keep("HOME");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A null pointer cannot be turned into a std::string, so it becomes an empty optional
        // here; the "" of the last row stays a set, empty value.
        put("XDG_CONFIG_HOME", row.config_home ? std::optional<std::string>(row.config_home) : std::nullopt);
        put("XDG_DATA_HOME", row.data_home ? std::optional<std::string>(row.data_home) : std::nullopt);
        put("HOME", std::string(row.home));
        auto got = old_data_folders("app.kavra.desktop");
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_EQ(got->config, row.expected->config);
            EXPECT_EQ(got->data, row.expected->data);
        }
    }
    // The environment belongs to the whole process, so the values are put back for the tests that
    // run later.
    put("XDG_CONFIG_HOME", saved_config);
    put("XDG_DATA_HOME", saved_data);
    put("HOME", saved_home);
}

// The real start: folders from the XDG variables, chats through this program's chat store.
TEST_F(MigrateTest, RealStartTakesOldChatsIntoTheChatStore)
{
    // Lies in the old data folder, so the stored chat must no longer contain this path after the
    // move.
    std::string attachment = (folders_.data / "attachments" / "f.png").string();
    Json chat = {
        {"id", "a"},          {"title", "T"},     {"providerId", "p"}, {"model", "m"},
        {"createdAt", 1},     {"updatedAt", 2},
        {"messages", Json::array({{{"id", "m1"},
                                   {"role", "user"},
                                   {"content", "hi"},
                                   {"status", "done"},
                                   {"createdAt", 1},
                                   {"attachments", Json::array({{{"path", attachment},
                                                                 {"name", "f.png"},
                                                                 {"mime", "image/png"}}})}}})},
    };
    write_file(data("chats/a.json"), dump_compact(chat));
    write_file(data("attachments/f.png"), "png");
    // A run's answer still in the chat's journal crosses with the chat; a line cut off by a
    // kill does not.
    chats::MessageStep step;
    // The chat file knows only m1, so finding m2 in the stored chat later proves that the journal
    // was read.
    step.tail.id = "m2";
    step.tail.role = "assistant";
    step.tail.content = "ответ из журнала";
    step.tail.status = "streaming";
    step.tail.created_at = 2;
    step.tail.blocks = {Json{{"type", "text"}, {"text", "ответ из журнала"}}};
    write_file(data("chats/a.run.jsonl"), chats::journal_step_line(step) + "{\"blocksFrom\":0,\"contentFr");

    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    const char* saved_data = std::getenv("XDG_DATA_HOME");
    // The text has to be copied before the setenv calls below, which may replace the storage that
    // getenv pointed to.
    std::optional<std::string> keep_config = saved_config ? std::optional<std::string>(saved_config) : std::nullopt;
    std::optional<std::string> keep_data = saved_data ? std::optional<std::string>(saved_data) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (root_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_.path() / "data").c_str(), 1);
    // Declared before the App that is built on it, so it is also destroyed after it.
    Runtime runtime(Runtime::Threads{1, 1});
    App app(runtime, std::make_shared<MainQueue>());
    testing::internal::CaptureStderr();
    // This overload gets no folders. It arrives at the fixture's old folders only because the XDG
    // variables now point to their parents.
    migrate_old_data(home_, app, credentials_);
    std::string err = testing::internal::GetCapturedStderr();
    keep_config ? ::setenv("XDG_CONFIG_HOME", keep_config->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    keep_data ? ::setenv("XDG_DATA_HOME", keep_data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");

    EXPECT_EQ(err, moved_line("attachments, chats"));
    std::string stored = read_file(home("chats/a.jsonl"));
    EXPECT_NE(stored.find((home_.dir / "attachments" / "f.png").string()), std::string::npos) << stored;
    // The old path is not part of the new one, so a single match would mean a reference that was
    // not rewritten.
    EXPECT_EQ(stored.find(attachment), std::string::npos) << stored;
    EXPECT_EQ(read_file(home("attachments/f.png")), "png");
    // Searches the raw text, so it relies on the chat being stored without a space after the
    // colon.
    EXPECT_NE(stored.find("\"id\":\"m2\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("ответ из журнала"), std::string::npos) << stored;
    // The journal does not appear as a file of its own: its answer is now inside a.jsonl.
    EXPECT_EQ(names_in(home("chats")), (std::vector<std::string>{"a.jsonl", "index.json"}));
}

// A copy killed at any moment leaves either no settings.json in the home folder or the
// whole file, so a later start never mistakes a torn copy for migrated settings.
TEST_F(MigrateTest, AKilledCopyNeverLeavesAPartialFile)
{
    // Makes the copy long enough for kills to land inside it. Each entry ends in its own number,
    // about 77,800 in all, so a missing or repeated stretch changes the text.
    std::string big = "{\"favorites\":[";
    for (int i = 0; big.size() < 8 * 1024 * 1024; ++i)
        big += (i ? ",\"" : "\"") + std::string(100, 'm') + std::to_string(i) + "\"";
    big += "]}";
    write_file(config("settings.json"), big);

    // The child works on the same folders as the parent. It closes stderr to keep its report out
    // of the test output and leaves through _exit, so the fixture's destructors do not run in the
    // child on folders the parent still uses.
    auto run_child = [&]() -> pid_t {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(STDERR_FILENO);
            migrate_old_data(home_, MigrationSources{folders_, {}}, credentials_);
            ::_exit(0);
        }
        return pid;
    };
    // A run that got as far as renaming the old file leaves no source for the next round, so the
    // name is put back. After an earlier kill the old file is still in place and nothing is done.
    auto reset_old_file = [&] {
        if (!fs::exists(config("settings.json")) && fs::exists(config("settings.json.moved")))
            fs::rename(config("settings.json.moved"), config("settings.json"));
    };

    // One whole run sets the scale of the kill points.
    auto started = std::chrono::steady_clock::now();
    pid_t whole = run_child();
    ASSERT_GT(whole, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(whole, &status, 0), whole);
    // Includes the fork and the wait, so it is slightly longer than the copy itself.
    auto full_run = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(read_file(home("settings.json")), big);

    std::mt19937 random(std::random_device{}());
    // Reaches past 1.0 so that some kills come after the work is done: with a full run of 50 ms
    // the kill points lie between 0 and 60 ms.
    std::uniform_real_distribution<double> fraction(0.0, 1.2);
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        // Removes just the finished copy. Whatever else a killed child left in the home stays, and
        // the next copy has to cope with it.
        fs::remove(home("settings.json"));
        reset_old_file();
        // Fixed before the fork, so the fork counts towards the delay just as it did in full_run.
        auto kill_at = std::chrono::steady_clock::now()
                       + std::chrono::duration_cast<std::chrono::steady_clock::duration>(full_run * fraction(random));
        pid_t pid = run_child();
        ASSERT_GT(pid, 0);
        // Spins instead of sleeping, because a sleep can wake late and miss a kill point inside a
        // short copy.
        while (std::chrono::steady_clock::now() < kill_at) {
        }
        ::kill(pid, SIGKILL);
        // Once this returns the child is gone and the files no longer change. A child that had
        // already finished stays a zombie until here, so its pid could not have passed to another
        // process.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        // No file is a valid result of a kill, a partial one is not. Comparing inside EXPECT_TRUE
        // keeps megabytes of text out of a failure message.
        if (fs::exists(home("settings.json"))) {
            EXPECT_TRUE(read_file(home("settings.json")) == big) << "a torn copy";
        }
    }

    // Whatever the last kill left, one more start completes the copy.
    pid_t last = run_child();
    ASSERT_GT(last, 0);
    ASSERT_EQ(::waitpid(last, &status, 0), last);
    // Here the child must have ended by itself with code 0, unlike in the rounds above, where
    // death by signal is expected.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Holds either way: if the last round left no copy, this start makes one, and if it left a
    // whole one, that stays.
    EXPECT_TRUE(read_file(home("settings.json")) == big);
}

}  // namespace
}  // namespace kavra::app
