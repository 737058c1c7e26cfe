// One program per user through a private Unix socket: the first start and a later one in one
// process (flock belongs to an open file description, so two facility objects contend), real
// second processes (killed, simultaneous, another user), and what the running program drops.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "platform/linux/unix_single_instance.hpp"
#include "support/temp_dir.hpp"
#include "support/scoped_env.hpp"

namespace kavra::test::single_instance_checks {
namespace {

namespace fs = std::filesystem;
using platform::InstanceRole;
using platform::SecondStart;
using platform::UnixSingleInstance;
using namespace std::chrono_literals;

// The full text shown to the user when another start holds the lock but does not reply in time;
// every way of not answering must lead to this same message.
constexpr const char* not_answering = "«Кавра» уже запущена, но не отвечает";

// Second starts as the running program's handler saw them.
class Received {
public:
    // The returned function keeps a pointer to this object, so a Received has to outlive the
    // instance that serves with it. In the tests it is a fixture member or is declared before the
    // instance.
    std::function<void(SecondStart)> handler()
    {
        return [this](SecondStart start) {
            std::lock_guard held(mutex_);
            starts_.push_back(std::move(start));
        };
    }
    // Returns a copy taken under the lock, because the handler may add a start from a pool thread
    // while the test is looking.
    std::vector<SecondStart> starts() const
    {
        std::lock_guard held(mutex_);
        return starts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<SecondStart> starts_;
};

// The role, or none for an error, so a failed acquire reads as a plain mismatch.
std::optional<InstanceRole> role_of(const Result<InstanceRole>& role)
{
    // An error and a role can then be compared in a single EXPECT_EQ, and the value of a failed
    // result is never read.
    if (!role)
        return std::nullopt;
    return *role;
}

// The structure starts zeroed and at most size - 1 bytes are copied, so the path always ends in a
// zero. The path must fit for the address to be right; the test with a very long folder therefore
// goes through UnixSingleInstance and not through this helper.
sockaddr_un address_of(const fs::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A client that speaks the socket by hand: connects, sends `bytes`, optionally ends its
// side, and keeps what comes back until the running program closes the connection.
class RawClient {
public:
    explicit RawClient(const fs::path& socket_path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = address_of(socket_path);
        // A Unix stream connect succeeds as soon as the listener has queued it, before anyone
        // accepts. Being connected says only that a listener exists, not that the program is
        // serving.
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }

    bool connected() const { return connected_; }

    void send(const std::string& bytes)
    {
        std::size_t sent = 0;
        // One send may take only part of a large message, such as the line of 1 MiB, so the rest
        // is sent from where it stopped.
        while (sent < bytes.size()) {
            // Without MSG_NOSIGNAL, writing to a connection the program has already closed would
            // raise SIGPIPE and end the whole test process.
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;  // the program stopped reading and closed: that is its answer
            sent += static_cast<std::size_t>(n);
        }
    }
    // Closes only the sending half: the program reads the end of the input, while its answer can
    // still come back.
    void end_sending() { ::shutdown(fd_, SHUT_WR); }

    // Everything until the other side closes; the bound only ends a broken run.
    std::string answer()
    {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits in slices of 100 ms so that the deadline is looked at again even if nothing
            // ever arrives.
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0)
                continue;
            char buffer[256];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close; a negative result covers a reset, which a Unix socket
            // reports when the other side closed with our bytes still unread. Both mean that no
            // more will come.
            if (n <= 0)
                break;
            // Collected piece by piece, since a stream may deliver "ok\n" in more than one read.
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A forked child's one-byte report through a pipe; the bound only ends a broken run.
std::optional<char> read_report(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    // Waits up to 60 s. The end of the pipe also wakes the poll, so a child that died without a
    // report gives nullopt at once, provided the parent has closed its own copy of the write end.
    if (::poll(&wait, 1, 60000) <= 0)
        return std::nullopt;
    char byte = 0;
    if (::read(fd, &byte, 1) != 1)
        return std::nullopt;
    return byte;
}

// Gives one number for either kind of end, as shells do: the exit code itself, or 128 plus the
// signal, so SIGKILL (9) reads as 137. It blocks until the child is gone.
int wait_child(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives each test a private runtime folder and short-lived instances that all share one
// application folder. Every call of instance() makes a new object for the same path, so two of
// them compete just as two programs would.
class SingleInstanceTest : public testing::Test {
protected:
    SingleInstanceTest()
    {
        fs::create_directory(runtime_dir());
        // create_directory leaves the mode to the umask; this sets exactly 0700.
        fs::permissions(runtime_dir(), fs::perms::owner_all);
        // The connect and answer limits are generous because successful tests never use them up.
        // The read limit is short because one malformed client stays silent until it expires.
        timing_.instance_connect = 5s;
        timing_.instance_connect_retry = 5ms;
        timing_.instance_answer = 20s;
        timing_.instance_read = 300ms;
    }

    fs::path runtime_dir() const { return dir_ / "run"; }
    // Only a path: the fixture does not create this folder. acquire() does, or a test that wants
    // it in a particular state makes it first.
    fs::path folder() const { return runtime_dir() / "app.test"; }
    fs::path socket_path() const { return folder() / "instance.sock"; }

    std::unique_ptr<UnixSingleInstance> instance() const
    {
        // The timing is handed over at this moment, so a test that changes timing_ has to do so
        // before it calls instance().
        return std::make_unique<UnixSingleInstance>(folder(), timing_);
    }

    // Made on first use: the tests that fork do so before this process has pool threads.
    Runtime& runtime()
    {
        // A forked child gets only the thread that called fork. A pool started earlier would leave
        // the child with a Runtime whose threads do not exist and perhaps with locks held by them.
        if (!runtime_)
            runtime_ = std::make_unique<Runtime>(Runtime::Threads{2, 1});
        return *runtime_;
    }

    // Destroyed in reverse order: the runtime goes first, before the record its handlers write to
    // and before the folder.
    TempDir dir_;
    Timing timing_;
    Received received_;
    std::unique_ptr<Runtime> runtime_;
};

// The basic exchange: the first start gets the lock and serves, and a later one sends its
// arguments and working folder over the socket and learns that it was forwarded.
TEST_F(SingleInstanceTest, LaterStartHandsItsArgumentsAndFolderToTheFirst)
{
    auto first = instance();
    ASSERT_EQ(role_of(first->acquire({"/usr/bin/kavra"}, "/")), InstanceRole::first);
    first->serve(runtime(), timing_, received_.handler());

    // Spaces, non-ASCII letters and, in the folder below, quotes must all survive the trip through
    // a line of JSON unchanged.
    const std::vector<std::string> args{"/usr/bin/kavra", "kavra://open/c/abc", "--hidden", "файл с пробелом"};
    auto later = instance();
    auto role = later->acquire(args, "/tmp/папка \"x\"");
    ASSERT_TRUE(role) << role.error().message;
    EXPECT_EQ(*role, InstanceRole::forwarded);

    // Read without waiting: the later start returns only after its answer, and the handler has to
    // have run before that answer is sent.
    auto starts = received_.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args, args);
    EXPECT_EQ(starts[0].cwd, "/tmp/папка \"x\"");

    // The first keeps answering.
    EXPECT_EQ(role_of(instance()->acquire({"/usr/bin/kavra", "again"}, "/")), InstanceRole::forwarded);
    EXPECT_EQ(received_.starts().size(), 2u);
}

// A socket address holds about a hundred bytes of path; a runtime or temporary folder deeper
// than that still gives one program per home, with the socket in that folder.
TEST_F(SingleInstanceTest, FolderPathLongerThanASocketAddressHoldsStillWorks)
{
    fs::path deep = runtime_dir();
    // Counts bytes, not letters: the name has 20 two-byte letters and 3 hyphens, 43 bytes, or 44
    // with the separator. A few rounds take the path past 200, well over the 108 bytes Linux has
    // in sun_path.
    while (deep.native().size() < 200)
        deep /= "очень-длинное-имя-папки";
    fs::create_directories(deep);
    // Only the last folder of the chain is set to 0700, as it stands in for the runtime folder.
    fs::permissions(deep, fs::perms::owner_all);
    const fs::path folder = deep / "app.test";
    auto first = std::make_unique<UnixSingleInstance>(folder, timing_);
    auto role = first->acquire({"/usr/bin/kavra"}, "/");
    ASSERT_TRUE(role) << role.error().message << " " << role.error().detail;
    ASSERT_EQ(*role, InstanceRole::first);
    first->serve(runtime(), timing_, received_.handler());
    struct stat seen {};
    // Looks for the socket under its full long path, so one quietly placed in some shorter folder
    // would not pass. lstat does not follow links, so a link to a socket would fail the next
    // check.
    ASSERT_EQ(::lstat((folder / "instance.sock").c_str(), &seen), 0);
    EXPECT_TRUE(S_ISSOCK(seen.st_mode));
    EXPECT_EQ(seen.st_mode & 0777, 0600u);

    auto later = std::make_unique<UnixSingleInstance>(folder, timing_);
    auto second = later->acquire({"/usr/bin/kavra", "kavra://open/c/abc"}, "/tmp");
    ASSERT_TRUE(second) << second.error().message << " " << second.error().detail;
    EXPECT_EQ(*second, InstanceRole::forwarded);
    auto starts = received_.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args, (std::vector<std::string>{"/usr/bin/kavra", "kavra://open/c/abc"}));
}

// Checks where the folder is placed and, for each place, that acquire() leaves it with mode 0700
// and the socket with 0600.
TEST_F(SingleInstanceTest, FolderComesFromTheRuntimeFolderOrTheTemporaryOneAndIsPrivate)
{
    const fs::path home = dir_ / "home";
    struct Row {
        const char* name;
        std::optional<std::string> runtime_dir;
        fs::path expected;
    };
    // The fallback name carries the user id because a temporary folder is shared between users. A
    // relative runtime folder is treated like a missing one, since it would mean a different place
    // for each working folder.
    const Row rows[] = {
        {"runtime folder", runtime_dir().string(), runtime_dir() / "app.kavra.test"},
        {"no runtime folder", std::nullopt, dir_ / ("app.kavra.test-" + std::to_string(::geteuid()))},
        {"relative runtime folder", "run", dir_ / ("app.kavra.test-" + std::to_string(::geteuid()))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv runtime("XDG_RUNTIME_DIR", row.runtime_dir);
        ScopedEnv temporary("TMPDIR", dir_.path().string());
        EXPECT_EQ(platform::instance_folder("app.kavra.test"), row.expected);
        // Lives for one round only. The last two rows lead to the same folder, and the third can
        // become first again only because the second row's instance has already let go of the
        // lock.
        auto single = platform::make_single_instance("app.kavra.test", home);
        ASSERT_EQ(role_of(single->acquire({"/usr/bin/kavra"}, "/")), InstanceRole::first);
        struct stat seen {};
        ASSERT_EQ(::lstat(row.expected.c_str(), &seen), 0);
        // The mask 07777 takes in the set-id and sticky bits too, so the folder must have 0700 and
        // nothing more.
        EXPECT_EQ(seen.st_mode & 07777, 0700u);
        // The socket is named after the home folder, which lets several homes share one
        // application folder.
        ASSERT_EQ(::lstat((row.expected / (platform::instance_name(home) + ".sock")).c_str(), &seen), 0);
        EXPECT_TRUE(S_ISSOCK(seen.st_mode));
        EXPECT_EQ(seen.st_mode & 0777, 0600u);
    }
}

// One program per home folder, with or without a runtime folder: a start with another home
// is a program of its own, one with the same home (by any spelling of its path) hands over.
TEST_F(SingleInstanceTest, EachHomeFolderHasItsOwnInstance)
{
    const fs::path home_a = dir_ / "home-a";
    const fs::path home_b = dir_ / "home-b";
    // Both homes really exist here, so a link or a ".." in another spelling can be resolved to the
    // same folder.
    fs::create_directories(home_a);
    fs::create_directories(home_b);
    fs::create_directory_symlink(home_a, dir_ / "link-to-a");
    EXPECT_NE(platform::instance_name(home_a), platform::instance_name(home_b));
    struct Row {
        const char* name;
        std::optional<std::string> runtime_dir;
    };
    const Row rows[] = {{"runtime folder", runtime_dir().string()}, {"no runtime folder", std::nullopt}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv runtime_env("XDG_RUNTIME_DIR", row.runtime_dir);
        ScopedEnv temporary("TMPDIR", dir_.path().string());
        // One record per home shows not only that a start was forwarded but also to which program.
        // Both are declared before the instances that write to them.
        Received received_a;
        Received received_b;
        auto first_a = platform::make_single_instance("app.kavra.test", home_a);
        ASSERT_EQ(role_of(first_a->acquire({"/usr/bin/kavra"}, "/")), InstanceRole::first);
        first_a->serve(runtime(), timing_, received_a.handler());
        auto first_b = platform::make_single_instance("app.kavra.test", home_b);
        // First as well, although the program for the other home is already running in the same
        // application folder.
        ASSERT_EQ(role_of(first_b->acquire({"/usr/bin/kavra", "b"}, "/")), InstanceRole::first);
        first_b->serve(runtime(), timing_, received_b.handler());

        // The plain path, a symbolic link and a path that goes up and back down all name one
        // folder, so each of them must reach the same program.
        for (const fs::path& same : {home_a, dir_ / "link-to-a", home_a / "." / ".." / "home-a"}) {
            SCOPED_TRACE(same.string());
            auto later = platform::make_single_instance("app.kavra.test", same);
            // Each start sends its own spelling as an argument, so the record below shows the
            // starts in order: index 1 is the one made through the link.
            EXPECT_EQ(role_of(later->acquire({"/usr/bin/kavra", same.string()}, "/")), InstanceRole::forwarded);
        }
        auto later_b = platform::make_single_instance("app.kavra.test", home_b);
        EXPECT_EQ(role_of(later_b->acquire({"/usr/bin/kavra", "to b"}, "/")), InstanceRole::forwarded);

        ASSERT_EQ(received_a.starts().size(), 3u);
        EXPECT_EQ(received_a.starts()[1].args.at(1), (dir_ / "link-to-a").string());
        ASSERT_EQ(received_b.starts().size(), 1u);
        EXPECT_EQ(received_b.starts()[0].args.at(1), "to b");
    }
}

// acquire() already listens, so a start that comes between acquire() and serve() is queued by the
// kernel and not refused. Once serving begins, each queued client must get its answer.
TEST_F(SingleInstanceTest, ConnectionsMadeBeforeServeAreAnsweredOnceItServes)
{
    auto first = instance();
    ASSERT_EQ(role_of(first->acquire({"/usr/bin/kavra"}, "/")), InstanceRole::first);
    RawClient early(socket_path());
    RawClient earlier(socket_path());
    ASSERT_TRUE(early.connected());
    ASSERT_TRUE(earlier.connected());
    // The newline that ends the message is a separate ordinary literal, because inside a raw
    // string \n would stay a backslash and a letter.
    early.send(R"({"args":["/usr/bin/kavra","a"],"cwd":"/a"})" "\n");
    earlier.send(R"({"args":["/usr/bin/kavra","b"],"cwd":"/b"})" "\n");

    first->serve(runtime(), timing_, received_.handler());
    EXPECT_EQ(early.answer(), "ok\n");
    EXPECT_EQ(earlier.answer(), "ok\n");
    // Only the number is checked, as the two connections may be handled in either order.
    EXPECT_EQ(received_.starts().size(), 2u);
}

// Sends one bad message per connection to a single running program. Each must end without an
// answer and without a call to the handler, and a well-formed start afterwards must still work.
TEST_F(SingleInstanceTest, MalformedSecondStartsAreDroppedAndTheProgramKeepsAnswering)
{
    auto first = instance();
    ASSERT_EQ(role_of(first->acquire({"/usr/bin/kavra"}, "/")), InstanceRole::first);
    first->serve(runtime(), timing_, received_.handler());

    struct Row {
        const char* name;
        std::string bytes;
        bool end_sending;  // false: the client stays silent until the read limit drops it
    };
    // The second row is complete JSON and lacks only its newline: the newline, not the closing
    // brace, ends a message. The first row is well-formed and is dropped for its length alone.
    const Row rows[] = {
        {"a line of 1 MiB", R"({"args":[")" + std::string(1 << 20, 'x') + R"("],"cwd":"/"})" "\n", true},
        {"unfinished line, connection ended", R"({"args":["/usr/bin/kavra"],"cwd":"/"})", true},
        {"unfinished line, connection held", R"({"args":["/usr/bin/kavra"],)", false},
        {"broken JSON", "[1,\n", true},
        {"not an object", "[\"/usr/bin/kavra\"]\n", true},
        {"argument not a string", R"({"args":["/usr/bin/kavra",1],"cwd":"/"})" "\n", true},
        {"no folder", R"({"args":["/usr/bin/kavra"]})" "\n", true},
        {"folder not a string", R"({"args":["/usr/bin/kavra"],"cwd":["/"]})" "\n", true},
        {"nested too deep", R"({"args":[["/usr/bin/kavra"]],"cwd":"/"})" "\n", true},
        {"key twice", R"({"args":[],"args":["/usr/bin/kavra"],"cwd":"/"})" "\n", true},
        {"nothing at all", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(socket_path());
        ASSERT_TRUE(client.connected());
        // May return before everything is sent: the program can close in the middle of the long
        // line, and then the rest no longer matters.
        client.send(row.bytes);
        if (row.end_sending)
            client.end_sending();
        // For the row that keeps its side open, the close comes from the program's read limit of
        // 300 ms.
        EXPECT_EQ(client.answer(), "");
    }
    // Checked once after all rows, so a start accepted from any of them would show up here.
    EXPECT_TRUE(received_.starts().empty());

    RawClient good(socket_path());
    good.send(R"({"args":["/usr/bin/kavra"],"cwd":"/"})" "\n");
    EXPECT_EQ(good.answer(), "ok\n");
    EXPECT_EQ(received_.starts().size(), 1u);
}

// Tests two barriers one after the other: first the folder modes, then, with those opened, the
// check of the connecting user. It needs root, because the child switches to user 65534.
TEST_F(SingleInstanceTest, AnotherUserCannotReachTheSocketAndIsDroppedWhenTheFolderIsOpened)
{
    auto first = instance();
    ASSERT_EQ(role_of(first->acquire({"/usr/bin/kavra"}, "/")), InstanceRole::first);
    first->serve(runtime(), timing_, received_.handler());

    // The child only makes system calls after the fork: this process has threads.
    const sockaddr_un address = address_of(socket_path());
    // Built before the fork, like the address, so the child has nothing to allocate.
    const std::string line = R"({"args":["/usr/bin/kavra","kavra://open/c/x"],"cwd":"/"})" "\n";
    // Exit codes: 0 answered "ok", 1 dropped, 2 could not connect (errno EACCES), 3 other.
    auto as_nobody = [&] {
        pid_t pid = ::fork();
        if (pid == 0) {
            // The order is needed: extra groups and group ids are dropped while the process is
            // still root, since after the change of user it would no longer have the right to do
            // so.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0
                || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // EACCES gets a code of its own, so a path closed by its modes is not confused with a
            // socket that is missing or refuses connections.
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                ::_exit(errno == EACCES ? 2 : 3);
            (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            char answer[3];
            // MSG_WAITALL asks for all three bytes of "ok\n"; fewer than three means that the
            // connection was closed or reset without the answer.
            ssize_t n = ::recv(fd, answer, sizeof answer, MSG_WAITALL);
            ::_exit(n == 3 && answer[0] == 'o' ? 0 : 1);
        }
        return wait_child(pid);
    };

    EXPECT_EQ(as_nobody(), 2);
    // Opened up, the path is reachable, and the peer's user is what keeps it out.
    fs::permissions(dir_.path(), fs::perms::all);
    // Every folder on the way has to let others pass, and connecting needs write permission on the
    // socket itself, so all four modes are opened.
    fs::permissions(runtime_dir(), fs::perms::all);
    fs::permissions(folder(), fs::perms::all);
    fs::permissions(socket_path(), fs::perms::all);
    EXPECT_EQ(as_nobody(), 1);
    EXPECT_TRUE(received_.starts().empty());

    // The opened modes do not disturb the owner: a start by the same user is still answered.
    RawClient ours(socket_path());
    ours.send(line);
    EXPECT_EQ(ours.answer(), "ok\n");
}

// The lock belongs to an open file, so the kernel releases it when the process dies, while the
// socket file stays on disk. The next start must go by the lock and replace the leftover socket.
TEST_F(SingleInstanceTest, KilledFirstInstanceIsTakenOverByTheNextStart)
{
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // Forked before anything calls runtime(), so the child is copied from a process without pool
    // threads.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child builds an instance of its own, takes the lock and then sleeps forever, so that
        // only SIGKILL ends it and no destructor gets to tidy up.
        auto first = instance();
        auto role = first->acquire({"/usr/bin/kavra"}, "/");
        char byte = role && *role == InstanceRole::first ? 'F' : 'x';
        (void)::write(report[1], &byte, 1);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    // Waiting for 'F' makes sure that the child holds the lock before it is killed; killed
    // earlier, it would leave nothing to take over.
    EXPECT_EQ(read_report(report[0]), 'F');
    ::close(report[0]);
    ::kill(pid, SIGKILL);
    // Also a necessary wait: once the child has been reaped, its files are closed and the lock is
    // free for the next start.
    EXPECT_EQ(wait_child(pid), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(socket_path())) << "the dead program leaves its socket behind";

    auto next = instance();
    auto role = next->acquire({"/usr/bin/kavra"}, "/");
    ASSERT_TRUE(role) << role.error().message;
    EXPECT_EQ(*role, InstanceRole::first);
    next->serve(runtime(), timing_, received_.handler());
    // Being first is not enough: the new program must also be reachable through the socket that
    // took the old one's place.
    EXPECT_EQ(role_of(instance()->acquire({"/usr/bin/kavra", "after"}, "/")), InstanceRole::forwarded);
}

// Two real processes are held at a pipe and released together. One must become first and the other
// must be forwarded, whichever wins.
TEST_F(SingleInstanceTest, TwoSimultaneousStartsGiveExactlyOneFirst)
{
    // Used as a starting gate: nothing is ever written to it. Reading returns only when all copies
    // of the write end are closed, which is why each child closes its own copy before it reads.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    struct Child {
        pid_t pid = -1;
        int report = -1;
    };
    Child children[2];
    for (auto& child : children) {
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        child.pid = ::fork();
        if (child.pid == 0) {
            ::close(go[1]);
            char ignored = 0;
            (void)::read(go[0], &ignored, 1);  // both start when the test closes the pipe
            auto single = instance();
            auto role = single->acquire({"/usr/bin/kavra", "kavra://open/c/x"}, "/");
            // 'F' is first, 'f' is forwarded, 'e' is an error; the parent adds '?' for a child
            // that reported nothing.
            char byte = !role ? 'e' : *role == InstanceRole::first ? 'F' : 'f';
            (void)::write(report[1], &byte, 1);
            // The winner has to serve and stay alive, because the other start gets its role only
            // once somebody has answered it.
            if (byte == 'F') {
                // Made inside the child after the fork, so its threads belong to this process.
                Runtime runtime(Runtime::Threads{1, 1});
                single->serve(runtime, timing_, [](SecondStart) {});
                for (;;)
                    ::pause();
            }
            ::_exit(0);
        }
        ::close(report[1]);
        child.report = report[0];
    }
    ::close(go[0]);
    ::close(go[1]);

    std::string roles;
    for (auto& child : children) {
        roles += read_report(child.report).value_or('?');
        ::close(child.report);
    }
    for (auto& child : children) {
        ::kill(child.pid, SIGKILL);
        // Reaps both children. The forwarded one may have ended by itself already, so the way each
        // of them ended is not checked.
        wait_child(child.pid);
    }
    // Capitals sort before small letters, so the result is "Ff" whichever child won; two firsts
    // would read "FF".
    std::sort(roles.begin(), roles.end());
    EXPECT_EQ(roles, "Ff");
}

TEST_F(SingleInstanceTest, FirstThatNeverAnswersGivesTheNotAnsweringErrorWithinTheBound)
{
    // Lowered before any instance is made, because each of them receives the timing when it is
    // constructed.
    timing_.instance_connect = 300ms;
    timing_.instance_answer = 300ms;
    struct Row {
        const char* name;
        // Each row sets up its own way of holding the lock without answering and returns what has
        // to be undone after the check.
        std::function<std::function<void()>()> hold;  // takes the instance; gives its release
    };
    const Row rows[] = {
        {"acquired but not serving",
         [&] {
             // Shared, because std::function needs a copyable callable and a lambda that owns a
             // unique_ptr is not one.
             auto first = std::shared_ptr<UnixSingleInstance>(instance());
             EXPECT_EQ(role_of(first->acquire({"/usr/bin/kavra"}, "/")), InstanceRole::first);
             // Does nothing when called; its capture is what keeps the instance, and so the lock,
             // alive while the other start tries.
             return [first] {};
         }},
        {"a listener that takes the line and never replies",
         [&] {
             auto first = std::shared_ptr<UnixSingleInstance>(instance());
             EXPECT_EQ(role_of(first->acquire({"/usr/bin/kavra"}, "/")), InstanceRole::first);
             // Takes the lock's place with a raw listener on a fresh socket file.
             fs::remove(socket_path());
             int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address = address_of(socket_path());
             // Bound at the same path, so a later start connects here while the first instance
             // still holds the lock.
             EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             EXPECT_EQ(::listen(listener, 8), 0);
             auto stop = std::make_shared<std::atomic<bool>>(false);
             auto taker = std::make_shared<std::thread>([listener, stop] {
                 // Accepted connections are kept open until the end. Closing them would give the
                 // client an end of input, a different case from an answer that never comes.
                 std::vector<int> held;
                 while (!*stop) {
                     pollfd wait{listener, POLLIN, 0};
                     // Wakes every 20 ms at the latest to look at the stop flag, so the join in
                     // the release does not wait for another connection.
                     if (::poll(&wait, 1, 20) > 0)
                         held.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                 }
                 for (int fd : held)
                     ::close(fd);
                 ::close(listener);
             });
             return [first, stop, taker] {
                 *stop = true;
                 // The listener is closed by the thread itself, so after the join nothing uses its
                 // descriptor any more.
                 taker->join();
             };
         }},
        {"the lock held and no socket ever made",
         [&] {
             fs::create_directory(folder());
             // Set to 0700 because acquire() refuses a folder open to others, and then the test
             // would see another error.
             fs::permissions(folder(), fs::perms::owner_all);
             int lock = ::open((folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             // Taken through a separate open file, so it conflicts with the instance's own attempt
             // even within one process. Closing the descriptor in the release frees it.
             EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
             return [lock] { ::close(lock); };
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto release = row.hold();
        auto role = instance()->acquire({"/usr/bin/kavra"}, "/");
        ASSERT_FALSE(role);
        // Compared in full, so an error for some other reason, such as a refused folder, does not
        // count.
        EXPECT_EQ(role.error().message, not_answering);
        release();
        // Leaves no lock file, socket or folder behind, since the last row creates the folder
        // itself.
        fs::remove_all(folder());
    }
}

// Puts something unsuitable where the private folder should be. acquire() must report an error
// each time and must not repair the folder or use it.
TEST_F(SingleInstanceTest, FolderThatIsNotPrivatelyOursIsRefused)
{
    const fs::path elsewhere = dir_ / "elsewhere";
    struct Row {
        const char* name;
        std::function<void()> make;
    };
    const Row rows[] = {
        {"a symbolic link to a private folder",
         [&] {
             // The target is private and ours, so the link itself is the only reason to refuse.
             fs::create_directory(elsewhere);
             fs::permissions(elsewhere, fs::perms::owner_all);
             fs::create_directory_symlink(elsewhere, folder());
         }},
        {"open to the group and others",
         [&] {
             fs::create_directory(folder());
             // Adds up to mode 0755: others can read and enter but not write, and that alone is
             // already too open.
             fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                           | fs::perms::others_read | fs::perms::others_exec);
         }},
        {"a file in its place", [&] { write_file(folder(), "x"); }},
        {"another user's folder",
         [&] {
             fs::create_directory(folder());
             fs::permissions(folder(), fs::perms::owner_all);
             // The mode stays at 0700, so only the owner is wrong. Giving a folder away needs
             // root.
             ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        auto role = instance()->acquire({"/usr/bin/kavra"}, "/");
        ASSERT_FALSE(role);
        EXPECT_TRUE(role.error().message.starts_with("единственный запуск: ")) << role.error().message;
        // Matters for the link: a lock file here would mean that the link was followed before the
        // refusal. In the other rows this folder does not exist.
        EXPECT_FALSE(fs::exists(elsewhere / "instance.lock"));
        // On a link this removes the link and not what it points to, so the target needs the
        // second call. Removing a path that does not exist is no error.
        fs::remove_all(folder());
        fs::remove_all(elsewhere);
    }
}

}  // namespace
}  // namespace kavra::test::single_instance_checks
