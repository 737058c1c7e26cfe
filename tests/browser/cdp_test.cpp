/*
 * Drives CdpConnection against a scripted DevTools peer over pipes. Each CdpTest case gives
 * FakeDevtoolsServer a handler that turns a command's text and id into reply frames, opens a
 * connection to the server's pipe ends, and blocks on a call until its coroutine finishes. The
 * checks then look at the value or error returned, the exact command text the server received, or
 * the log file. The last two tests need no server: one formats log times, the other opens a
 * connection on a bad descriptor.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "browser/cdp.hpp"
#include "browser/browser_test_support.hpp"
#include "support/fake_devtools_server.hpp"
#include "support/temp_dir.hpp"

namespace kavra::browser {
namespace {

using test::FakeDevtoolsServer;
using namespace std::chrono_literals;

// Fills the first {ID} marker, whose length is the 4 passed to replace. Text without a marker
// comes back unchanged, so a fixed reply can go through here too.
std::string with_id(std::string reply, std::uint64_t id)
{
    const auto at = reply.find("{ID}");
    if (at != std::string::npos)
        reply.replace(at, 4, std::to_string(id));
    return reply;
}

// getline drops the newline and yields no extra empty entry after a final one, so a log of three
// finished lines gives exactly three elements.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class CdpTest : public ::testing::Test {
protected:
    // A failed open is recorded with EXPECT and comes back as nullptr, so a caller has to assert
    // on the pointer before using it. The short wait passed by one test is the time a command may
    // go unanswered.
    std::unique_ptr<CdpConnection> connect(FakeDevtoolsServer& server, std::optional<std::filesystem::path> log,
                                           std::chrono::milliseconds wait = 20s)
    {
        const auto ends = server.pipes();
        auto connected = CdpConnection::open(runtime.executor(), ends.from_peer, ends.to_peer, std::move(log), wait);
        EXPECT_TRUE(connected) << connected.error().message;
        return connected ? std::move(connected).value() : nullptr;
    }

    // Blocks the test thread until the coroutine has finished, which lets the tests read in plain
    // order. Omitted params are sent as an empty object, not left out of the command.
    Result<Json> call(CdpConnection& connection, std::string method, Json params = Json::object())
    {
        return test::run_task(runtime, connection.call(std::move(method), std::move(params)));
    }

    // Fixture members outlive the locals of a test body, so a connection is destroyed before the
    // runtime whose executor it was given.
    Runtime runtime{Runtime::Threads{2, 1}};
    test::TempDir dir;
};

TEST_F(CdpTest, CallGivesTheReplysResultOrItsError)
{
    // An empty result marks a row whose call must fail with the error text. A result holding a
    // null Json is different: the call succeeds with null, as for a reply that has an id and
    // nothing else.
    struct Row {
        const char* name;
        const char* reply;
        std::optional<Json> result;
        const char* error;
    };
    // In the last row the message is the number 5, not a string, so the call falls back to a
    // general browser error text.
    const Row rows[] = {
        {"result", R"({"id":{ID},"result":{"x":1}})", Json{{"x", 1}}, ""},
        {"no result", R"({"id":{ID}})", Json(), ""},
        {"error message", R"({"id":{ID},"error":{"message":"No target"}})", std::nullopt, "No target"},
        {"error without text", R"({"id":{ID},"error":{"message":5}})", std::nullopt, "ошибка браузера"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own server and connection, so command ids start again at 1 and the
        // exact text compared below holds for each row.
        FakeDevtoolsServer server([&](const std::string&, std::uint64_t id) {
            return FakeDevtoolsServer::Answer{{with_id(row.reply, id)}};
        });
        auto connection = connect(server, std::nullopt);
        ASSERT_TRUE(connection);
        auto got = call(*connection, "Target.createTarget", Json{{"url", "about:blank"}});
        if (row.result) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, *row.result);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, row.error);
        }
        // The first command of a connection is number 1, written compactly with sorted keys.
        ASSERT_TRUE(server.wait_received(1));
        EXPECT_EQ(server.received().front(), R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank"}})");
    }
}

// Messages are cut at their NUL bytes whatever the reads bring: several in one read, or one
// reply far larger than the pipe holds at once (a screenshot).
TEST_F(CdpTest, MessagesArriveWholeHoweverThePipeCutsThem)
{
    const std::string picture(3 * 1024 * 1024, 'A');
    FakeDevtoolsServer server([&](const std::string&, std::uint64_t id) {
        // The event goes out ahead of the reply in the same answer. It has no id, so it must be
        // passed over and not be taken as the result of the waiting call.
        return FakeDevtoolsServer::Answer{{R"({"method":"Page.frameNavigated","params":{}})",
                                           R"({"id":)" + std::to_string(id) + R"(,"result":{"data":")" + picture + R"("}})"}};
    });
    auto connection = connect(server, std::nullopt);
    ASSERT_TRUE(connection);
    // Repeating the call shows that nothing of one large message is left in the buffer to spoil
    // the next.
    for (int round = 0; round < 3; ++round) {
        auto got = call(*connection, "Page.captureScreenshot");
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ((*got)["data"], picture);
    }
    ASSERT_TRUE(server.wait_received(3));
    EXPECT_EQ(server.received()[2], R"({"id":3,"method":"Page.captureScreenshot","params":{}})");
}

TEST_F(CdpTest, UnansweredCommandFailsWithItsMethodAndTheLateReplyIsDropped)
{
    // Page.navigate gets no frames at all, while any other command is answered with its own id.
    FakeDevtoolsServer server([](const std::string& text, std::uint64_t id) {
        if (text.find("Page.navigate") != std::string::npos)
            return FakeDevtoolsServer::Answer{};
        return FakeDevtoolsServer::Answer{{R"({"id":)" + std::to_string(id) + R"(,"result":{"second":true}})"}};
    });
    auto connection = connect(server, std::nullopt, 200ms);
    ASSERT_TRUE(connection);
    auto unanswered = call(*connection, "Page.navigate");
    ASSERT_FALSE(unanswered);
    // The 200 ms wait appears in seconds with a fraction, and the method name tells which command
    // went unanswered.
    EXPECT_EQ(unanswered.error().message, "браузер не ответил за 0.2 с (Page.navigate)");
    // Id 1 has already timed out. This frame enters the pipe before the next command is sent, so
    // the client meets it before the reply to id 2; getting "second" proves replies are matched by
    // id, not by arrival.
    server.send(R"({"id":1,"result":{"late":true}})");
    auto next = call(*connection, "Page.reload");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, (Json{{"second", true}}));
    // Whole seconds carry no fraction: 30000 ms reads as 30.
    EXPECT_EQ(seconds_text(30000ms), "30");
}

TEST_F(CdpTest, ClosedConnectionFailsTheWaitingCommandAndEveryLaterOne)
{
    FakeDevtoolsServer server([](const std::string&, std::uint64_t) {
        FakeDevtoolsServer::Answer answer;
        answer.close = true;
        return answer;
    });
    const auto log = dir / "cdp.log";
    auto connection = connect(server, log);
    ASSERT_TRUE(connection);
    auto waiting = call(*connection, "Page.enable");
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message, "браузер закрылся");
    // The log is read as soon as the call has failed, so the closing line must be on disk before
    // the waiting command is resumed.
    EXPECT_NE(test::read_file(log).find(" соединение закрыто\n"), std::string::npos);
    auto later = call(*connection, "Page.enable");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "браузер закрылся");
    EXPECT_TRUE(connection->closed());
}

TEST_F(CdpTest, LogNamesEventsDropsUnparsableTextAndCutsOutgoingLines)
{
    FakeDevtoolsServer server([](const std::string&, std::uint64_t id) {
        return FakeDevtoolsServer::Answer{
            {R"({"method":"Page.loadEventFired","params":{}})", "not json at all", R"({"id":)" + std::to_string(id) + "}"}};
    });
    const auto log = dir / "cdp.log";
    auto connection = connect(server, log);
    ASSERT_TRUE(connection);
    // The prefix is 17 characters long, so the address has 300 in all and the command is sure to
    // pass the 120 characters the log keeps.
    const std::string address = "http://127.0.0.1/" + std::string(300 - 17, 'a');
    ASSERT_TRUE(call(*connection, "Page.navigate", Json{{"url", address}}));

    const auto lines = lines_of(test::read_file(log));
    // One line each for the command, the event and the reply. The text that is not JSON leaves no
    // line and does not stop the reply behind it from being read.
    ASSERT_EQ(lines.size(), 3u) << test::read_file(log);
    const std::string sent = R"({"id":1,"method":"Page.navigate","params":{"url":")" + address + "\"}}";
    // Everything up to the first space is the time, which varies, so it is cut off before
    // comparing. The limit of 120 counts the command alone, without the arrow.
    EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), "-> " + sent.substr(0, 120));
    EXPECT_EQ(lines[1].substr(lines[1].find(' ') + 1), "<- Page.loadEventFired");
    EXPECT_EQ(lines[2].substr(lines[2].find(' ') + 1), "<- 1");
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // The time is whole seconds with an optional fraction that may not end in zero, followed
        // by s.
        EXPECT_TRUE(RE2::FullMatch(line.substr(0, line.find(' ')), R"([0-9]+(\.[0-9]*[1-9])?s)"));
    }
}

TEST_F(CdpTest, LogInAMissingFolderLosesItsLinesButNotTheCommands)
{
    FakeDevtoolsServer server([](const std::string&, std::uint64_t id) {
        return FakeDevtoolsServer::Answer{{R"({"id":)" + std::to_string(id) + R"(,"result":{}})"}};
    });
    const auto log = dir / "missing" / "cdp.log";
    auto connection = connect(server, log);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(call(*connection, "Page.enable"));
    // The logger must not create the parent folder by itself.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The log holds what the agent types and the scripts it runs on pages: it is the user's alone,
// and a link planted where it should be is not written through.
TEST_F(CdpTest, LogIsCreatedPrivateAndNeverThroughALink)
{
    // With no mask, the file's mode is exactly what the creating code asked for. Under a mask of
    // 077, a file requested as 0666 would also end up as 0600 and hide the mistake.
    const mode_t old_mask = ::umask(0);
    FakeDevtoolsServer server([](const std::string&, std::uint64_t id) {
        return FakeDevtoolsServer::Answer{{R"({"id":)" + std::to_string(id) + R"(,"result":{}})"}};
    });
    const auto log = dir / "cdp.log";
    const auto elsewhere = dir / "elsewhere";
    test::write_file(elsewhere, "");
    // The link's target exists, so following the link would succeed and leave text in it for the
    // last check to find.
    std::filesystem::create_symlink(elsewhere, dir / "linked.log");
    auto connection = connect(server, log);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(call(*connection, "Input.insertText", Json{{"text", "пароль"}}));
    ::umask(old_mask);
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    // 07777 keeps the permission bits together with setuid, setgid and sticky, and drops the file
    // type.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    cdp_log_line(dir / "linked.log", "-> secret");
    EXPECT_EQ(test::read_file(elsewhere), "");
}

TEST(CdpLogTime, DropsTrailingZerosAndABarePoint)
{
    using std::chrono::system_clock;
    // Builds a time from nanoseconds since the epoch. It compiles where system_clock ticks at
    // least that finely, because a coarser duration takes no implicit conversion.
    const auto at = [](long long nanos) { return system_clock::time_point(std::chrono::nanoseconds(nanos)); };
    EXPECT_EQ(cdp_log_time(at(1'765'781'234'000'000'000)), "1765781234s");
    EXPECT_EQ(cdp_log_time(at(1'765'781'234'500'000'000)), "1765781234.5s");
    // A single nanosecond keeps all nine digits: zeros are dropped from the end of the fraction,
    // not from its front.
    EXPECT_EQ(cdp_log_time(at(1'765'781'234'000'000'001)), "1765781234.000000001s");
}

TEST(CdpConnect, DescriptorThatIsNotOpenGivesTheConnectText)
{
    Runtime runtime{Runtime::Threads{1, 1}};
    // Past the largest descriptor number the system hands out, so it is open nowhere.
    constexpr int never_open = 1 << 20;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    auto connected = CdpConnection::open(runtime.executor(), never_open, ends[1], std::nullopt, 1s);
    ASSERT_FALSE(connected);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(connected.error().message.rfind("не удалось подключиться к браузеру: ", 0), 0u);
    // F_GETFD fails on a closed descriptor. open() takes over both descriptors even when it fails,
    // so its caller must not close them again.
    EXPECT_EQ(::fcntl(ends[1], F_GETFD), -1) << "the other descriptor is closed too";
}

}  // namespace
}  // namespace kavra::browser
