/*
 * Runs the MCP client against a real child process that plays one fault per mode, and checks the
 * bytes sent, the error texts, the time limits and the cleanup of processes. Client coroutines run
 * on the test's own io_context, so work started there moves on only while a test runs that
 * context; some tests turn it by hand for this reason. The child logs each line it receives to a
 * file in the test's temporary folder, and tests read that log back. Two helper classes replace
 * the program's stderr to watch how the child's stderr is passed on.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "mcp/jsonrpc.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/mcp_test_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::mcp {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A registry and servers played by the fault server, each recording what it got.
class FaultServerTest : public ::testing::Test {
protected:
    asio::io_context io;
    kavra::test::TempDir dir;
    std::shared_ptr<McpManager> registry = std::make_shared<McpManager>(dir.path(), "0.1.39");

    // The body runs while all members still exist, so the servers are stopped before the folder
    // with their logs and the io_context go away.
    ~FaultServerTest() override { registry->stop_all(); }

    // Drives io until the task has its result, so a test reads as a plain sequence of calls.
    template<typename T>
    T run(asio::awaitable<T> task)
    {
        return kavra::test::run_task(io, std::move(task));
    }

    // The mode is at once the server's name, the fault to play and the stem of the log file.
    // Configs with the same mode share one log, which the child opens for appending. The number is
    // the child's third argument: milliseconds for slow, bytes for big and noisy, lines for
    // chatty.
    McpServerConfig config(const std::string& mode, int timeout_ms = 5000, const std::string& number = "0")
    {
        Json entry{{"command", KAVRA_MCP_FAULT_SERVER},
                   {"args", {mode, (dir / (mode + ".log")).string(), number}},
                   {"timeout", timeout_ms}};
        return *parse_server_config(mode, entry);
    }

    // The child flushes each line to the log before it acts on it, so a request is in the file by
    // the time its answer arrives.
    std::string recorded(const std::string& mode) { return kavra::test::read_file(dir / (mode + ".log")); }

    Result<McpConnected> connect(const McpServerConfig& server_config)
    {
        // Going through the registry means a second connect with an equal config may get the
        // server that is already there.
        auto server = run(registry->server(server_config));
        return run(server->connect("0.1.39"));
    }

    Result<Json> call(McpTransport& transport, const std::string& name, milliseconds limit = milliseconds(5000))
    {
        return run(transport.request("tools/call", Json{{"name", name}, {"arguments", Json::object()}}, limit));
    }
};

TEST_F(FaultServerTest, WritesTheHandshakeAndPagesByteForByte)
{
    auto connected = connect(config("pages"));
    ASSERT_TRUE(connected) << connected.error().message;
    // Ids count up from 1 and the notification has none. The first tools/list carries no params,
    // and each later one sends the cursor of the page before. The third page names an empty next
    // cursor, which ends the paging, so there is no request with id 5.
    EXPECT_EQ(recorded("pages"),
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"kavra","version":"0.1.39"},"protocolVersion":"2025-06-18"}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
              "\n"
              R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})"
              "\n"
              R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"a"}})"
              "\n"
              R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"b"}})"
              "\n");
    // The second page also holds an object without a name and the number 5; both are passed over
    // without failing the list.
    std::vector<std::string> names;
    for (const auto& tool : connected->tools)
        names.push_back(tool.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "b1", "c1", "c2", "c3"}));
    // Index 3 is c1, whose description is a number and becomes empty. c2 has no schema and gets
    // the plain object one, and its hint "yes" is a string, so it does not count as true. The
    // explicit null schema of c3 is kept as null.
    EXPECT_EQ(connected->tools[3].description, "");
    EXPECT_EQ(connected->tools[4].input_schema, Json({{"type", "object"}}));
    EXPECT_FALSE(connected->tools[4].read_only);
    EXPECT_EQ(connected->tools[5].input_schema, Json());
    EXPECT_TRUE(connected->tools[5].read_only);
}

TEST_F(FaultServerTest, BadToolListsFailTheConnect)
{
    auto forever = connect(config("forever"));
    ASSERT_FALSE(forever);
    EXPECT_EQ(forever.error().message, "tools/list: больше 100 страниц");
    const std::string lines = recorded("forever");
    // The initialize request and the initialized notification make 2 lines, and the 100 pages
    // allowed make one tools/list line each.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2 + 100);

    auto server = run(registry->server(config("no-array")));
    auto no_array = run(server->connect("0.1.39"));
    ASSERT_FALSE(no_array);
    EXPECT_EQ(no_array.error().message, "tools/list: нет массива tools");
    EXPECT_EQ(server->status(), "error");
    // A failed connect leaves the server in the registry, where its error status can still be
    // seen.
    EXPECT_EQ(registry->find("no-array"), server);
}

TEST_F(FaultServerTest, SlowStartTimesOutAndLeavesNoChild)
{
    // The child sleeps 3000 ms before reading while the limit is 500 ms, so the initialize request
    // itself runs out of time.
    auto server = run(registry->server(config("slow", 500, "3000")));
    auto slow = run(server->connect("0.1.39"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message, "initialize MCP: MCP-сервер не ответил за 0.5 с");
    EXPECT_EQ(server->status(), "error");

    // A delay of 200 ms fits within 5000 ms, so a slow start alone is no failure.
    auto patient = connect(config("slow", 5000, "200"));
    EXPECT_TRUE(patient) << patient.error().message;
}

TEST_F(FaultServerTest, BannerLineIsSkipped)
{
    // The text line reaches the client ahead of the initialize reply. It is passed over, unlike
    // the line of invalid UTF-8 in the next test, which ends the connection.
    auto connected = connect(config("banner"));
    ASSERT_TRUE(connected) << connected.error().message;
}

TEST_F(FaultServerTest, BrokenOutputOrExitEndsTheConnection)
{
    for (const std::string mode : {"bad-utf8", "exit"}) {
        SCOPED_TRACE(mode);
        auto connected = connect(config(mode));
        ASSERT_TRUE(connected) << connected.error().message;
        // This call is pending when the connection ends, so it fails as a disconnect. The later
        // call finds the transport already stopped and gets a different error.
        auto first = call(*connected->transport, "t");
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message, "MCP-сервер отключился");
        auto later = call(*connected->transport, "t");
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message, "MCP-процесс остановлен");
    }
}

TEST_F(FaultServerTest, RepliesFindTheirOwnRequests)
{
    auto connected = connect(config("reverse"));
    ASSERT_TRUE(connected) << connected.error().message;
    auto transport = connected->transport;
    auto request = [&](std::string name) {
        return transport->request("tools/call", Json{{"name", name}, {"arguments", Json::object()}}, milliseconds(5000));
    };
    // The child holds the first call and answers it after the second, so the replies arrive in
    // reverse. Matching by arrival would swap the two texts; only matching by id gives each caller
    // its own.
    auto [first, second] = kavra::test::run_both(io, request("first"), request("second"));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(first->at("text"), "held");
    EXPECT_EQ(second->at("text"), "ok second");

    auto odd = connect(config("odd-ids", 300));
    ASSERT_TRUE(odd) << odd.error().message;
    // None of the ids "1", 1.0 and -1 belongs to this call. The error has to be the timeout: such
    // replies neither complete the call nor end the connection.
    auto unmatched = call(*odd->transport, "t", milliseconds(300));
    ASSERT_FALSE(unmatched);
    EXPECT_EQ(unmatched.error().message, "MCP-сервер не ответил за 0.3 с");
}

TEST_F(FaultServerTest, RequestsOfTheServerAreAnsweredAtOnceAndNeverTakenAsReplies)
{
    // The server asks with the very id of the pending call and answers the call only after
    // both of its requests got their answers: a request taken as the reply, or left
    // unanswered, fails the call or holds it for its whole limit.
    auto connected = connect(config("asks", 20000));
    ASSERT_TRUE(connected) << connected.error().message;
    auto answered = call(*connected->transport, "t", milliseconds(20000));
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->at("text"), "answered");
    const std::string lines = recorded("asks");
    // Initialize and tools/list took ids 1 and 2, so the call has id 3 and the child's own request
    // reuses it. The client refuses that request by its id, yet keeps its own call 3 pending.
    EXPECT_NE(lines.find(R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"
                         "\n"),
              std::string::npos)
        << lines;
    // The ping is answered with an empty result, and its id goes back as the string it was.
    EXPECT_NE(lines.find(R"({"id":"p1","jsonrpc":"2.0","result":{}})"
                         "\n"),
              std::string::npos)
        << lines;
}

TEST_F(FaultServerTest, NewTransportStartsAtIdOne)
{
    auto server = run(registry->server(config("plain")));
    ASSERT_TRUE(run(server->connect("0.1.39")));
    run(server->disconnect(std::nullopt));
    EXPECT_EQ(server->status(), "disconnected");
    ASSERT_TRUE(run(server->connect("0.1.39")));
    const std::string lines = recorded("plain");
    // Both connections append to the same log. The first initialize stands at offset 0, so a
    // search from offset 1 can only find the one of the second connection, which must have id 1
    // again.
    EXPECT_EQ(lines.find(R"({"id":1,"jsonrpc":"2.0","method":"initialize")"), 0u);
    EXPECT_NE(lines.find(R"({"id":1,"jsonrpc":"2.0","method":"initialize")", 1), std::string::npos);
}

TEST_F(FaultServerTest, ServerThatNeverReadsTimesOutTheWriteOnly)
{
    // The transport is started without a handshake, because a child that never reads could not
    // answer one.
    auto deaf = run(start_transport(config("deaf"), "0.1.39", TransportOptions{}));
    ASSERT_TRUE(deaf) << deaf.error().message;
    auto healthy = connect(config("plain"));
    ASSERT_TRUE(healthy) << healthy.error().message;

    // A mebibyte is more than the pipe takes while nobody reads, so the write cannot finish and
    // fails with its own error rather than the reply timeout. The healthy server shares the
    // io_context; a write that blocked the thread would hold up its answer too.
    auto [blocked, answered] = kavra::test::run_both(
        io, (*deaf)->request("tools/call", Json{{"blob", std::string(1 << 20, 'x')}}, milliseconds(300)),
        healthy->transport->request("tools/call", Json{{"name", "t"}}, milliseconds(5000)));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, "таймаут записи в MCP");
    EXPECT_TRUE(answered) << answered.error().message;
    run((*deaf)->close());
}

TEST_F(FaultServerTest, LongLinesUpToTheBound)
{
    auto ten_mb = connect(config("big", 20000, std::to_string(10 << 20)));
    ASSERT_TRUE(ten_mb) << ten_mb.error().message;
    auto big = call(*ten_mb->transport, "t", milliseconds(20000));
    ASSERT_TRUE(big) << big.error().message;
    // The text is 10485760 bytes and the line around it is a little longer, which the default
    // bound still admits.
    EXPECT_EQ(big->at("text").get_ref<const std::string&>().size(), std::size_t(10) << 20);

    TransportOptions lowered;
    // The answer of over 10000 bytes passes this bound of 4096. The connection ends; the line is
    // not cut short and handed on.
    lowered.stdout_line_bytes = 4096;
    auto bounded = run(start_transport(config("big", 5000, "10000"), "0.1.39", lowered));
    ASSERT_TRUE(bounded) << bounded.error().message;
    auto over = run((*bounded)->request("tools/call", Json{{"name", "t"}}, milliseconds(5000)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "MCP-сервер отключился");
}

// Sends the program's stderr to a file for one scope, so a test can read what was copied there.
class StderrToFile {
public:
    explicit StderrToFile(std::filesystem::path path) : path_(std::move(path))
    {
        // Text still buffered belongs to the old stream and must leave before descriptor 2 is
        // switched. Working on the descriptor also catches output that does not go through stdio.
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile()
    {
        // What was buffered during the scope has to reach the file before the saved stream comes
        // back.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::string text() const { return kavra::test::read_file(path_); }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

TEST_F(FaultServerTest, StderrIsCopiedWholeLinesCutAndDrainedToTheEnd)
{
    StderrToFile captured(dir / "stderr.txt");
    auto connected = connect(config("noisy", 5000, std::to_string(200 << 10)));
    ASSERT_TRUE(connected) << connected.error().message;
    // The copier runs beside the connection; give it a bounded number of turns to reach "end".
    io.restart();
    // One turn lasts until a handler has run or 10 ms have passed, so the loop gives up after
    // about 50 seconds at most. The restart before it is needed because a stopped context would
    // return at once without running anything.
    for (int i = 0; i < 5000 && captured.text().find("MCP noisy: end\n") == std::string::npos; ++i)
        io.run_one_for(milliseconds(10));
    const std::string text = captured.text();
    // The invalid byte comes out as the three bytes of U+FFFD, with the rest of its line intact.
    EXPECT_NE(text.find("MCP noisy: bad \xEF\xBF\xBD byte\n"), std::string::npos);
    // The child wrote 204800 letters in one line, and 65536 of them are kept. The next check looks
    // for a run of 65537, which would mean a looser cut or the remainder copied on without a
    // break.
    EXPECT_NE(text.find("MCP noisy: " + std::string(64 << 10, 'y') + "\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string((64 << 10) + 1, 'y')), std::string::npos);
    EXPECT_NE(text.find("MCP noisy: end\n"), std::string::npos);
}

// Points the program's stderr at a pipe that nobody reads until the test asks. After a generous
// while a rescuer drains it, so a client that stalls on the blocked stream fails the test
// instead of hanging it.
class StderrToStuckPipe {
public:
    StderrToStuckPipe()
    {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_end_ = ends[0];
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(ends[1], 2);
        ::close(ends[1]);
        // The thread sleeps until release() or for 30 seconds. Only in the second case does it
        // touch the pipe, and rescued_ then records that the client needed help.
        rescuer_ = std::thread([this] {
            std::unique_lock held(mutex_);
            if (released_changed_.wait_for(held, std::chrono::seconds(30), [this] { return released_; }))
                return;
            rescued_ = true;
            // The loop condition below locks the same mutex, and release() needs it to set the
            // flag, so it cannot stay held while draining.
            held.unlock();
            std::string ignored;
            read_while(ignored, [this, &ignored] {
                // Drained text is thrown away on each turn, so a long flood does not pile up in
                // memory.
                ignored.clear();
                std::lock_guard again(mutex_);
                return !released_;
            });
        });
    }
    ~StderrToStuckPipe()
    {
        (void)release();
        // Whatever the copier still holds goes to the real stream; its blocked write ends with EPIPE.
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(read_end_);
    }

    // Whether the rescuer had to drain the pipe.
    bool release()
    {
        {
            // The lock ends before the join below; a draining rescuer must take the mutex to see
            // the flag, and joining under the lock would hang.
            std::lock_guard held(mutex_);
            released_ = true;
        }
        released_changed_.notify_all();
        // The destructor calls release() again after a test has done so; by then there is no
        // thread left to join.
        if (rescuer_.joinable())
            rescuer_.join();
        return rescued_;
    }

    // Reads the pipe until `done` holds for what was read (at most `limit`), then on until it
    // stays quiet for a moment, so what the copier holds does not spill onto the real stream.
    std::string read_until(const std::function<bool(const std::string&)>& done, milliseconds limit)
    {
        // Call this after release(), so that the rescuer does not take bytes from the same pipe.
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        read_while(text, [&] { return !done(text) && std::chrono::steady_clock::now() < deadline; });
        std::string rest;
        // Ends after 300 ms of silence. This tail is read only to empty the pipe and is not part
        // of the returned text.
        while (read_some(rest, milliseconds(300))) {
        }
        return text;
    }

private:
    // Appends what arrives within `wait`; false when nothing did or the pipe ended.
    bool read_some(std::string& text, milliseconds wait)
    {
        pollfd ready{read_end_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
        // Zero means that no write end is open any more, a negative value that the read failed.
        if (n <= 0)
            return false;
        text.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // Only go_on ends the loop, and it is asked between reads, so on a quiet pipe a change is
    // noticed up to about 100 ms late.
    void read_while(std::string& text, const std::function<bool()>& go_on)
    {
        while (go_on())
            (void)read_some(text, milliseconds(100));
    }

    int read_end_ = -1;
    int saved_ = -1;
    std::mutex mutex_;
    std::condition_variable released_changed_;
    // Guarded by mutex_. rescued_ is set under it as well, and release() reads it after the join,
    // when no other thread can change it.
    bool released_ = false;
    bool rescued_ = false;
    std::thread rescuer_;
};

TEST_F(FaultServerTest, BlockedStderrStallsNoCallAndDropsWithACount)
{
    StderrToStuckPipe stuck;
    // Two megabytes of stderr before every answer, against a stream that takes nothing.
    auto transport = run(start_transport(config("chatty", 5000, "2000"), "0.1.39", TransportOptions{}));
    ASSERT_TRUE(transport) << transport.error().message;
    // The transport is used directly, so the handshake request is sent by hand. Together with the
    // three calls it makes the child write about 8 MB to stderr.
    EXPECT_TRUE(run((*transport)->request("initialize", Json::object(), milliseconds(5000))));
    for (int i = 0; i < 3; ++i) {
        auto answered = call(**transport, "t");
        ASSERT_TRUE(answered) << answered.error().message;
        EXPECT_EQ((*answered)["text"], "ok t");
    }
    run((*transport)->close());
    // False means that the calls were all answered while the pipe was still stuck, without the
    // rescuer.
    EXPECT_FALSE(stuck.release()) << "the calls waited until the stream was drained";

    const std::string note = "MCP: поток ошибок программы не успевал — пропущено строк: ";
    const std::string copied = stuck.read_until([&](const std::string& text) { return text.find(note) != std::string::npos; },
                                                milliseconds(10000));
    const std::size_t at = copied.find(note);
    ASSERT_NE(at, std::string::npos);
    // The count of dropped lines follows the note directly, and atol stops at the first character
    // that is no digit.
    EXPECT_GT(std::atol(copied.c_str() + at + note.size()), 0);
    EXPECT_NE(copied.find("MCP chatty: " + std::string(999, 'c') + "\n"), std::string::npos);
}

// The parent pid of a process, from /proc; -1 when it is gone.
pid_t parent_of(const std::string& pid)
{
    const std::string stat = kavra::test::read_file("/proc/" + pid + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one. For "42 (a) b) S 7" the rest is "S 7" and the parent is 7.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

std::vector<std::string> process_ids()
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the entries of /proc named by digits alone are processes. The list is a snapshot,
        // and a process may be gone by the time its files are read.
        if (name.find_first_not_of("0123456789") == std::string::npos)
            out.push_back(name);
    }
    return out;
}

TEST_F(FaultServerTest, CloseLeavesNoProcessOfTheGroup)
{
    auto transport = run(start_transport(config("grandchild"), "0.1.39", TransportOptions{}));
    ASSERT_TRUE(transport) << transport.error().message;
    // The child forks before it reads any input, so an answer proves that the grandchild has been
    // started.
    ASSERT_TRUE(run((*transport)->request("initialize", Json::object(), milliseconds(5000))));
    // This test's server (its command line names this test's folder) and the children it started.
    std::vector<std::string> family;
    for (const auto& pid : process_ids())
        if (kavra::test::read_file("/proc/" + pid + "/cmdline").find(dir.path().string()) != std::string::npos)
            family.push_back(pid);
    ASSERT_EQ(family.size(), 1u);
    const std::string server = family.front();
    // Once it runs sleep, the grandchild's command line no longer names the folder, so it is found
    // by its parent pid. This has to happen before the close, because a process whose parent dies
    // is given a new one.
    for (const auto& pid : process_ids())
        if (std::to_string(parent_of(pid)) == server)
            family.push_back(pid);
    ASSERT_EQ(family.size(), 2u) << "the server and its grandchild-to-be";

    run((*transport)->close());
    run((*transport)->close());  // a second close does nothing
    // Gone from /proc: killed and reaped, no zombie left (the grandchild's new parent reaps it).
    auto gone = [&] {
        for (const auto& pid : family)
            if (std::filesystem::exists("/proc/" + pid))
                return false;
        return true;
    };
    // Waits up to 5 seconds. The timer blocks the thread without running io, so the processes must
    // disappear without help from handlers queued there.
    for (int i = 0; i < 500 && !gone(); ++i) {
        asio::steady_timer pause(io, milliseconds(10));
        pause.wait();
    }
    for (const auto& pid : family)
        EXPECT_FALSE(std::filesystem::exists("/proc/" + pid))
            << pid << ": " << kavra::test::read_file("/proc/" + pid + "/stat");
}

TEST_F(FaultServerTest, ExitDoesNotWaitForAConnectHoldingItsLock)
{
    // Both the child's sleep and the time limit are 60 seconds, so within this test only stop_all
    // can end the connect.
    auto server = run(registry->server(config("slow", 60000, "60000")));
    std::optional<Result<McpConnected>> outcome;
    // The coroutine reaches server and outcome through the lambda's captures, so the lambda needs
    // a name that outlives the connect; a temporary would be gone at the first suspension.
    auto keep = [&]() -> asio::awaitable<void> { outcome.emplace(co_await server->connect("0.1.39")); };
    asio::co_spawn(io, keep(), asio::detached);
    io.restart();
    auto started = [&] {
        for (const auto& pid : process_ids())
            if (kavra::test::read_file("/proc/" + pid + "/cmdline").find(dir.path().string()) != std::string::npos)
                return pid;
        return std::string();
    };
    std::string child;
    for (int i = 0; i < 500 && child.empty(); ++i) {
        io.run_one_for(milliseconds(10));
        child = started();
    }
    ASSERT_FALSE(child.empty());
    EXPECT_EQ(server->status(), "connecting");

    // Called from outside io while the connect is suspended, so it has to return without waiting
    // for that coroutine to move.
    registry->stop_all();
    // The connect sees its server go and ends; the child is killed and reaped.
    io.restart();
    // The connect can end before its child has left /proc or after it, so the loop waits for both.
    for (int i = 0; i < 500 && (!outcome || std::filesystem::exists("/proc/" + child)); ++i)
        io.run_one_for(milliseconds(10));
    ASSERT_TRUE(outcome);
    // The line above checks that the connect ended at all, this one that it ended with an error.
    EXPECT_FALSE(*outcome);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + child));
}

TEST_F(FaultServerTest, RegistryKeepsEqualServersAndDropsChangedOnes)
{
    auto first = run(registry->server(config("plain")));
    EXPECT_EQ(run(registry->server(config("plain"))), first);
    ASSERT_TRUE(run(first->connect("0.1.39")));

    // Only the timeout differs, 4000 against 5000, and that is enough to replace the server and
    // end the connected one with a reason.
    auto changed = run(registry->server(config("plain", 4000)));
    EXPECT_NE(changed, first);
    EXPECT_EQ(first->status(), "error");
    EXPECT_EQ(first->error(), "конфигурация изменена");

    auto disabled_config = config("plain", 4000);
    disabled_config.disabled = true;
    auto disabled = run(registry->server(disabled_config));
    auto refused = run(disabled->connect("0.1.39"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "сервер выключен");
    EXPECT_EQ(disabled->status(), "disabled");
    EXPECT_NE(run(registry->server(disabled_config)), disabled) << "a disabled server is never reused";

    auto kept = run(registry->server(config("banner")));
    ASSERT_TRUE(run(kept->connect("0.1.39")));
    // An empty list keeps nothing. The dropped server ends as disconnected without an error,
    // unlike the one replaced for a changed config; the test's own pointer keeps it readable.
    run(registry->retain({}));
    EXPECT_EQ(registry->find("banner"), nullptr);
    EXPECT_EQ(kept->status(), "disconnected");
    EXPECT_EQ(kept->error(), std::nullopt);
}

TEST_F(FaultServerTest, ConcurrentConnectsStartOneChild)
{
    auto server = run(registry->server(config("plain")));
    auto [a, b] = kavra::test::run_both(io, server->connect("0.1.39"), server->connect("0.1.39"));
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->transport, b->transport);
    const std::string lines = recorded("plain");
    // One handshake is three lines: initialize, the initialized notification and one tools/list. A
    // second child would have appended its own lines to the same log.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
}

}  // namespace
}  // namespace kavra::mcp
