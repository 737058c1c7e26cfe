/*
 * Kills a helper process with SIGKILL while it writes a chat, then checks that the folder it
 * leaves opens again with whole data. In each round the helper sends one byte through a pipe per
 * finished write; the test reads a random number of them, kills and reaps the helper, opens the
 * store itself and compares the chat with states the helper could have completed. One test covers
 * whole-file saves with the index, the other the steps of a journal.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "chats/chat_store.hpp"
#include "chats/kill_chats.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kavra::chats {
namespace {

using kill::long_version;
using kill::short_version;

// Returns the helper's pid, or -1 when posix_spawn fails. The caller still owns its own copy of
// the write end and has to close it and reap the child.
pid_t spawn_helper(const std::filesystem::path& home, int progress_write_end, const char* mode = nullptr)
{
    std::string variable = std::string(kill::home_variable) + "=" + home.string();
    std::string mode_setting = std::string(kill::mode_variable) + "=" + (mode ? mode : "");
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    // The vector holds bare pointers, so both strings must stay alive and unchanged until
    // posix_spawn returns.
    env.push_back(variable.data());
    env.push_back(mode_setting.data());
    env.push_back(nullptr);
    std::string helper = KAVRA_CHAT_KILL_HELPER;
    char* argv[] = {helper.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe is close-on-exec; dup2 clears that flag on the copy, so the helper keeps this
    // descriptor while the original ends at exec.
    posix_spawn_file_actions_adddup2(&actions, progress_write_end, kill::progress_fd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

TEST(ChatStoreKill, SurvivesSigkillMidWrite)
{
    // One home serves all 20 rounds, so a later round starts from what the earlier kill and save
    // left.
    kavra::test::TempDir home;
    const std::string short_bytes = chat_file_bytes(short_version());
    const std::string long_bytes = chat_file_bytes(long_version());
    std::random_device device;
    unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipe_ends[2];
        ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
        pid_t pid = spawn_helper(home.path(), pipe_ends[1]);
        ::close(pipe_ends[1]);
        ASSERT_GT(pid, 0);
        // Let it finish a random number of saves; the kill then lands somewhere in the next.
        int saves = std::uniform_int_distribution<int>(1, 3)(random);
        for (int i = 0; i < saves; ++i) {
            char done;
            // Since the parent has closed its write end, a helper that dies early makes this read
            // return 0 instead of blocking.
            ASSERT_EQ(::read(pipe_ends[0], &done, 1), 1) << "helper ended early";
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(pipe_ends[0]);

        auto store = LocalChats::open(home.path());
        auto chat = store->get_chat("c");
        ASSERT_TRUE(chat) << chat.error().message;
        std::string bytes = chat_file_bytes(*chat);
        // Either version is right, because the kill may land before or after the save in progress
        // takes effect; any other bytes are a mix.
        EXPECT_TRUE(bytes == short_bytes || bytes == long_bytes) << "a torn chat of " << bytes.size() << " bytes";
        auto listed = store->list();
        ASSERT_TRUE(listed) << listed.error().message;
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0].id, "c");
        // The helper writes the chat file before the index, so a kill between them can leave an
        // outdated entry that list has to bring up to date.
        EXPECT_EQ((*listed)[0].title, chat->meta.title);
        EXPECT_TRUE(store->save_chat(short_version(), std::nullopt));
    }
}

// A run's steps go to the journal; a kill lands anywhere in one. Opening the folder again gives
// the answer as of a finished step, never older than the last one the helper reported.
TEST(ChatStoreKill, JournalSurvivesSigkillMidStep)
{
    std::random_device device;
    unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kavra::test::TempDir home;
        {
            // Scoped so that this store is released before the helper opens the folder. The saved
            // chat supplies the meta that the final comparison expects.
            auto store = LocalChats::open(home.path());
            ASSERT_TRUE(store->save_chat(short_version(), std::nullopt));
        }
        int pipe_ends[2];
        ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
        pid_t pid = spawn_helper(home.path(), pipe_ends[1], "journal");
        ::close(pipe_ends[1]);
        ASSERT_GT(pid, 0);
        int steps = std::uniform_int_distribution<int>(1, 40)(random);
        for (int i = 0; i < steps; ++i) {
            char done;
            ASSERT_EQ(::read(pipe_ends[0], &done, 1), 1) << "helper ended early";
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(pipe_ends[0]);

        auto store = LocalChats::open(home.path());
        EXPECT_FALSE(std::filesystem::exists(store->journal_path("c"))) << "opening folds the journal";
        auto chat = store->get_chat("c");
        ASSERT_TRUE(chat) << chat.error().message;
        ASSERT_EQ(chat->messages.size(), 1u);
        const LocalMessage& answer = chat->messages[0];
        int step = static_cast<int>(answer.blocks.size()) - 1;
        // Step 0 has one block. After 5 reported steps, 0 to 4, at least 5 blocks must be there;
        // more are fine, since the helper goes on writing until the kill lands.
        ASSERT_GE(step + 1, steps) << "older than the last reported step";
        LocalChat expected = short_version();
        expected.messages = {kill::answer_at(step)};
        EXPECT_EQ(chat_file_bytes(*chat), chat_file_bytes(expected)) << "the answer of step " << step;
    }
}

}  // namespace
}  // namespace kavra::chats
