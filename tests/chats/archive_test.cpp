/*
 * Checks the archiving of idle chats at two levels. ArchiveTest calls archive_old_chats directly
 * on a store in a temporary folder, with a fixed time and, where needed, a hook that changes the
 * store in the middle of a pass. AutoArchiveTest starts the repeating loop inside an AppHarness,
 * sets its day count through the settings command, and watches two signals: how often the loop
 * reads its clock and which chats:changed events it sends.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "host/app.hpp"
#include "chats/archive.hpp"
#include "chats/chat_store.hpp"
#include "core/settings.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::chats {
namespace {

using kavra::test::AppHarness;
using kavra::test::TempDir;

constexpr std::int64_t now = 2'000'000'000;
// 604,800 seconds, the same span as the 7 days passed to the pass, so the cutoff falls at
// 1,999,395,200.
constexpr std::int64_t week = 7 * 86'400;

class ArchiveTest : public ::testing::Test {
protected:
    // ASSERT leaves just this helper when a save fails; the test goes on with the failure
    // recorded.
    void save(const std::string& id, std::int64_t updated_at, bool pinned = false, bool archived = false)
    {
        LocalChat chat;
        chat.meta.id = id;
        chat.meta.title = id;
        chat.meta.updated_at = updated_at;
        chat.meta.pinned = pinned;
        chat.meta.archived = archived;
        auto saved = store_->save_chat(std::move(chat), std::nullopt);
        ASSERT_TRUE(saved) << saved.error().message;
    }
    // A missing chat records a failure as well as returning false, so expecting false cannot pass
    // merely because the chat is gone.
    bool archived(const std::string& id)
    {
        auto chat = store_->get_chat(id);
        EXPECT_TRUE(chat) << id;
        return chat && chat->meta.archived;
    }

    // Must stay above store_, whose initialiser uses this path. The store is also destroyed first,
    // while its folder still exists.
    TempDir home_;
    std::shared_ptr<LocalChats> store_ = LocalChats::open(home_.path());
};

TEST_F(ArchiveTest, ArchivesOnlyIdleChatsPastTheCutoff)
{
    // Exactly on the cutoff stays; one second older goes. The remaining chats are far older, so
    // what keeps each of them out of the count is its pin, its earlier archiving or its place in
    // the running list.
    save("edge", now - week);
    save("old", now - week - 1);
    save("pinned", 0, true);
    save("done", 0, false, true);
    save("running", 0);
    auto pass = archive_old_chats(*store_, {"running"}, now, 7);
    EXPECT_FALSE(pass.failure);
    EXPECT_EQ(pass.archived, 1u);
    EXPECT_FALSE(archived("edge"));
    EXPECT_TRUE(archived("old"));
    EXPECT_FALSE(archived("pinned"));
    EXPECT_FALSE(archived("running"));

    auto chat = store_->get_chat("old");
    ASSERT_TRUE(chat);
    // Archiving is not an edit: a new update time would move the chat ahead of newer ones in the
    // listing.
    EXPECT_EQ(chat->meta.updated_at, now - week - 1);
    auto index = test::read_file(home_.path() / "chats" / "index.json");
    auto entry = index.find("\"id\":\"old\"");
    ASSERT_NE(entry, std::string::npos);
    EXPECT_NE(index.find("\"archived\":true", entry), std::string::npos) << index;
}

TEST_F(ArchiveTest, ChangesAfterTheListingAreKept)
{
    save("a", 0);
    save("b", 1);
    save("c", 2);  // listed first: newer chats lead
    // The hook runs for a chat before that chat is archived. When it is called for c, it retitles
    // b, which is still to come, and deletes c itself.
    auto between = [this](const std::string& id) {
        if (id != "c")
            return;
        ASSERT_TRUE(store_->update_chat("b", [](LocalChat& chat) -> Result<void> {
            chat.meta.title = "saved later";
            return {};
        }));
        ASSERT_TRUE(store_->delete_chat("c"));
    };
    auto pass = archive_old_chats(*store_, {}, now, 7, between);
    EXPECT_FALSE(pass.failure) << pass.failure->message;
    // The two are b and a. Finding c gone is neither counted nor treated as a failure.
    EXPECT_EQ(pass.archived, 2u);
    auto b = store_->get_chat("b");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->meta.archived);
    // The later title survives, so the pass must apply its flag to the chat as stored now, not
    // write back the copy it listed.
    EXPECT_EQ(b->meta.title, "saved later");
    EXPECT_TRUE(archived("a"));
}

TEST_F(ArchiveTest, FailedPassCountsWhatItArchived)
{
    // Newer chats lead, so the pass goes x, y, z, and the damage done while it is at y hits z
    // next.
    save("x", 2);
    save("y", 1);
    save("z", 0);
    auto breaking = [this](const std::string& id) {
        if (id != "y")
            return;
        // z's file becomes a folder: its read fails.
        std::filesystem::remove(home_.path() / "chats" / "z.jsonl");
        // The file has to go first, since a folder cannot be created over it.
        std::filesystem::create_directory(home_.path() / "chats" / "z.jsonl");
    };
    auto pass = archive_old_chats(*store_, {}, now, 7, breaking);
    // x and y stay archived and counted: a failure ends the pass but does not undo it.
    EXPECT_EQ(pass.archived, 2u);
    ASSERT_TRUE(pass.failure);
    EXPECT_FALSE(pass.failure->message.empty());
    EXPECT_TRUE(archived("x"));
    EXPECT_TRUE(archived("y"));
}

// With both times at zero the passes follow one another without delay, so the tests can wait for
// several of them.
AppHarness::Options archive_timing(std::chrono::seconds first = std::chrono::seconds(0))
{
    AppHarness::Options options;
    options.timing.auto_archive_first_pass = first;
    options.timing.auto_archive_pause = std::chrono::seconds(0);
    return options;
}

// The default constructor argument lets TEST_F build this fixture directly, while a derived
// fixture can pass other timing.
class AutoArchiveTest : public ::testing::Test {
protected:
    explicit AutoArchiveTest(AppHarness::Options options = archive_timing())
        : harness_(std::move(options))
    {
    }

    void save(const std::string& id, std::int64_t updated_at)
    {
        auto saved = harness_.invoke("local_chat_save", {{"chat", {{"id", id}, {"updatedAt", updated_at}}}});
        ASSERT_TRUE(saved.ok()) << saved.error.value_or("");
    }
    void set_days(int days)
    {
        auto set = harness_.invoke("settings_set", {{"patch", {{"autoArchiveDays", days}}}});
        ASSERT_TRUE(set.ok()) << set.error.value_or("");
    }
    // Gathers the payloads of the change events seen so far; each payload is the number of chats
    // archived by a pass.
    std::vector<Json> changes()
    {
        std::vector<Json> out;
        for (const auto& [name, payload] : harness_.events()) {
            if (name == "chats:changed")
                out.push_back(payload);
        }
        return out;
    }
    void start()
    {
        start_auto_archive(harness_.app(), AutoArchiveSources{
                                               .running_chats = [] { return std::vector<std::string>{"busy"}; },
                                               .now_unix = [this] {
                                                   // Counts clock reads, not turns of the loop: a turn
                                                   // that finds the setting at 0 does not reach this.
                                                   ++passes_;
                                                   return now;
                                               },
                                           });
    }
    bool wait_passes(int count)
    {
        return harness_.pump_until([&] { return passes_.load() >= count; });
    }

    AppHarness harness_;
    // Atomic, so the loop may raise it on a runtime thread while the test polls it.
    std::atomic<int> passes_ = 0;
};

TEST_F(AutoArchiveTest, PassSendsOneEventWithTheCount)
{
    set_days(7);
    for (const std::string id : {"a", "b", "c", "busy"})
        save(id, 0);
    save("fresh", now);
    start();
    // The clock is read for the third time once two passes are behind it, so a repeated event from
    // the second would have shown up by then.
    ASSERT_TRUE(wait_passes(3));
    ASSERT_TRUE(harness_.pump_until([&] { return !changes().empty(); }));
    // Five chats are saved; busy is running and fresh is too new, which leaves 3.
    EXPECT_EQ(changes(), std::vector<Json>{Json(3)}) << "later passes archive nothing and send nothing";
}

TEST_F(AutoArchiveTest, SettingIsReadAtEveryPass)
{
    save("a", 0);
    start();
    // With the setting at 0 no pass reads the clock or archives anything.
    ASSERT_TRUE(harness_.pump_until([&] { return passes_.load() == 0; }));
    // The loop is already running, so it has to notice the new value without being started again.
    set_days(7);
    ASSERT_TRUE(wait_passes(1));
    ASSERT_TRUE(harness_.pump_until([&] { return !changes().empty(); }));
    EXPECT_EQ(changes(), std::vector<Json>{Json(1)});
}

class FirstPassTest : public AutoArchiveTest {
protected:
    FirstPassTest()
        : AutoArchiveTest(archive_timing(std::chrono::seconds(3600)))
    {
    }
};

// The pause between passes is still zero here, so the long first wait is what holds the loop back.
TEST_F(FirstPassTest, NothingHappensBeforeTheFirstPass)
{
    set_days(7);
    save("a", 0);
    start();
    // Other work on the runtime goes on meanwhile; the loop is still waiting.
    ASSERT_TRUE(harness_.invoke("local_chats_list").ok());
    EXPECT_EQ(passes_.load(), 0);
    EXPECT_TRUE(changes().empty());
}

}  // namespace
}  // namespace kavra::chats
