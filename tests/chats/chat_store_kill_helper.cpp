// The helper program of the chat store's kill test: rewrites one chat the way a run's
// checkpoint does (chat file, then index), alternating a one-line and a 5 MB version, and
// reports each finished write with one byte on fd 3, until it is killed or its parent ends.
// In journal mode it writes the steps of a running answer into the chat's journal instead.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chats/kill_chats.hpp"

int main()
{
    using namespace kavra::chats;
    const char* home = std::getenv(kill::home_variable);
    if (!home) {
        std::fprintf(stderr, "%s is not set: this program is run by the chat store's kill test\n", kill::home_variable);
        return 2;
    }
    auto store = LocalChats::open(home);
    const char* mode = std::getenv(kill::mode_variable);
    if (mode && std::strcmp(mode, "journal") == 0) {
        for (int step = 0; step < 100000 && getppid() != 1; ++step) {
            auto written = store->journal_message("c", "answer", [&](LocalChat& chat) -> kavra::Result<void> {
                chat.messages = {kill::answer_at(step)};
                return {};
            });
            if (!written)
                return 3;
            char done = 'x';
            if (::write(kill::progress_fd, &done, 1) != 1)
                return 4;
        }
        return 0;
    }
    const LocalChat versions[] = {kill::short_version(), kill::long_version()};
    for (int i = 0; i < 100000 && getppid() != 1; ++i) {
        auto held = store->hold();
        if (!store->write_chat_indexed(held, versions[i % 2]))
            return 3;
        char done = 'x';
        if (::write(kill::progress_fd, &done, 1) != 1)
            return 4;
    }
    return 0;
}
