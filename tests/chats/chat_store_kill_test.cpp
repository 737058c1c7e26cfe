#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "chats/chat_store.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kavra::chats {
namespace {

constexpr const char* helper_home_variable = "KAVRA_CHAT_KILL_HOME";
constexpr int progress_fd = 3;

LocalChat short_version()
{
    LocalChat chat;
    chat.meta.id = "c";
    chat.meta.title = "short";
    return chat;
}

LocalChat long_version()
{
    LocalChat chat;
    chat.meta.id = "c";
    chat.meta.title = "long";
    for (int i = 0; i < 2000; ++i) {
        LocalMessage message;
        message.id = "m" + std::to_string(i);
        message.role = i % 2 ? "assistant" : "user";
        message.status = "done";
        message.content = std::string(2600, static_cast<char>('a' + i % 26));
        chat.messages.push_back(std::move(message));
    }
    return chat;
}

// Runs only as the helper process of the test below: rewrites one chat the way a run's
// checkpoint does (chat file, then index), alternating a one-line and a 5 MB version, and
// reports each finished write with one byte on fd 3.
TEST(ChatStoreKillHelper, RewritesOneChatUntilKilled)
{
    const char* home = std::getenv(helper_home_variable);
    if (!home)
        GTEST_SKIP() << "helper process only";
    auto store = LocalChats::open(home);
    const LocalChat versions[] = {short_version(), long_version()};
    for (int i = 0; i < 100000 && getppid() != 1; ++i) {
        auto held = store->hold();
        if (!store->write_chat_indexed(held, versions[i % 2]))
            std::_Exit(2);
        char done = 'x';
        if (::write(progress_fd, &done, 1) != 1)
            std::_Exit(3);
    }
    std::_Exit(0);
}

pid_t spawn_helper(const std::filesystem::path& home, int progress_write_end)
{
    std::string filter = "--gtest_filter=ChatStoreKillHelper.RewritesOneChatUntilKilled";
    std::string variable = std::string(helper_home_variable) + "=" + home.string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(variable.data());
    env.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, progress_write_end, progress_fd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

TEST(ChatStoreKill, SurvivesSigkillMidWrite)
{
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
        EXPECT_TRUE(bytes == short_bytes || bytes == long_bytes) << "a torn chat of " << bytes.size() << " bytes";
        auto listed = store->list();
        ASSERT_TRUE(listed) << listed.error().message;
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0].id, "c");
        EXPECT_EQ((*listed)[0].title, chat->meta.title);
        EXPECT_TRUE(store->save_chat(short_version(), std::nullopt));
    }
}

}  // namespace
}  // namespace kavra::chats
