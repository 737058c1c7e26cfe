/*
 * Checks how shell commands reach a remote side and how their output comes back, from text
 * functions up to whole calls. The first tests compare plain values: the wrapper around a command,
 * the kill text, the sink that takes the group marker out of the stream, and the clipping of long
 * logs. The fixture tests then run bash_tool on a docker target whose commands go to a test runner
 * that records them. The marker's group id links the two halves: a call that times out or is
 * cancelled must send a second command that kills exactly that group.
 */
#include "agent/tools/shell/bash_tool.hpp"
#include "agent/tools/shell/clip_output.hpp"
#include "agent/tools/shell/shell_command.hpp"
#include "agent/tools/shell/shell_output.hpp"

#include "shell_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include <chrono>
#include <string>

namespace kavra::agent::shell {
namespace {

using namespace std::chrono_literals;
using test::run_on;

TEST(RemoteCommandLine, WrapperMatchesTheFixture)
{
    const std::string expected =
        kavra::test::read_file(std::filesystem::path(KAVRA_TEST_SOURCE_DIR) / "agent/shell/fixtures/remote_wrapper.txt");
    // An empty expectation stops the test here, so a failure below means the wrapper's text
    // differs.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(remote_wrapper("/srv/my app", "echo hi"), expected);
}

TEST(RemoteCommandLine, HomeFoldersJoinAndKillText)
{
    // A quoted ~ would not be expanded by the shell, so the home folder is written as "$HOME". The
    // command follows only after the cd has succeeded.
    EXPECT_NE(remote_wrapper("~", "x").find("cd \"$HOME\" || exit 1\nx"), std::string::npos);
    // Each word gets single quotes. A quote inside closes them, adds an escaped quote and opens
    // them again, and an empty word becomes '' so that it still counts as an argument.
    EXPECT_EQ(shell_join({"rg", "it's", ""}), "'rg' 'it'\\''s' ''");
    // The minus before the id addresses the whole process group. TERM comes first, KILL a second
    // later, and the closing true gives exit code 0 even when the group is already gone.
    EXPECT_EQ(remote_kill_text(4242), "kill -TERM -4242 2>/dev/null; sleep 1; kill -KILL -4242 2>/dev/null; true");
}

TEST(RemoteOutputSink, MarkerGroupAndHeldText)
{
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string log;
        std::optional<std::uint32_t> pgid;
    };
    // In the first row the marker line yields group 4242 and disappears, and each CRLF becomes a
    // line feed. Group 1 must not be recorded, because a kill of -1 signals every process the user
    // may signal. The split row shows that the marker is recognised across chunk borders.
    const Case cases[] = {
        {"marker recorded and hidden", {"__KAVRA_PG=4242\nhello\r\nworld\r\n"}, "hello\nworld\n", 4242u},
        {"a group of 1 is not recorded", {"__KAVRA_PG=1\nok\n"}, "ok\n", std::nullopt},
        {"held beginning of the marker reaches the log at the end", {"__KAVRA_PG=7\nout\n", "__KAV"}, "out\n__KAV", 7u},
        {"held marker line without its newline is dropped", {"__KAVRA_PG=12"}, "", std::nullopt},
        {"marker split over chunks", {"__KAVRA", "_PG=99\nx"}, "x", 99u},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ShellOutputSink sink;
        sink.remote = true;
        std::string live;
        sink.live = [&](const std::string& text) { live += text; };
        RemoteProcessGroup group(nullptr, workspace::RemoteTarget{}, {});
        CommandLog log;
        for (const auto& chunk : row.chunks)
            sink.push(chunk, log, &group);
        // Text such as "__KAV" could still grow into a marker, so the sink holds it back, and only
        // the flush releases it to the log.
        sink.flush(log);
        EXPECT_EQ(log.kept(), row.log);
        EXPECT_EQ(live, row.log);
        EXPECT_EQ(group.pgid(), row.pgid);
        // The ids here are made up and the runner is null, so the group is cleared before it goes
        // out of scope.
        group.clear();
    }
    // Local output keeps its bytes, marker-looking lines included.
    ShellOutputSink local;
    CommandLog log;
    local.push("__KAVRA_PG=5\nhello\r\n", log, nullptr);
    local.flush(log);
    EXPECT_EQ(log.kept(), "__KAVRA_PG=5\nhello\r\n");
}

// However long the output and however wide its characters, the log clips it as clipping the
// whole output would.
TEST(CommandLog, ClipsAsTheWholeOutputWouldBe)
{
    struct Row {
        const char* name;
        std::string unit;
        std::size_t repeat;
        std::size_t piece_bytes;
    };
    // The sizes run from 30 bytes to 2.2 million: the mixed unit takes 1+2+3+4+1 = 11 bytes,
    // 200000 times. The odd piece sizes make cuts fall inside wide characters.
    const Row rows[] = {
        {"short", "ab\n", 10, 7},
        {"kept whole", "abc\n", 250000, 65536},
        {"far past the limit", "line\n", 400000, 65536},
        {"two-byte letters", "я", 900000, 4097},
        {"mixed widths", "aя€😀\n", 200000, 1001},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string whole;
        for (std::size_t i = 0; i < row.repeat; ++i)
            whole += row.unit;
        CommandLog log;
        for (std::size_t pos = 0; pos < whole.size();) {
            // The cut moves forward over UTF-8 continuation bytes, so no piece ends inside a
            // character. With two-byte letters and 4097 bytes, the first cut would split a letter
            // and moves to 4098.
            std::size_t end = std::min(whole.size(), pos + row.piece_bytes);
            while (end < whole.size() && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80)
                ++end;
            log.append(std::string_view(whole).substr(pos, end - pos));
            pos = end;
        }
        for (std::size_t limit : {std::size_t{30000}, std::size_t{200000}})
            EXPECT_TRUE(log.clipped(limit) == clip_hook_output(whole, limit)) << limit;
    }
}

TEST(LiveOutput, StoresUpToTheCapButEmitsEveryChunk)
{
    // 199999 bytes are still below the cap, so the next chunk goes in whole and gives 209999.
    // After that even a single byte is dropped: the cap decides whether a chunk is stored, and
    // does not cut it.
    std::string stored(199999, 'a');
    append_capped(stored, std::string(10000, 'b'), live_output_limit_bytes);
    EXPECT_EQ(stored.size(), 209999u);
    append_capped(stored, "c", live_output_limit_bytes);
    EXPECT_EQ(stored.size(), 209999u);
}

// Each context() call makes a new task table, so a test that looks up a background task must keep
// the context it started the task with. home_ is declared before runner_, whose initializer reads
// its path.
class RemoteBashTest : public ::testing::Test {
protected:
    ShellToolContext context()
    {
        ShellToolContext c;
        c.executor = runtime_.executor();
        c.target.where = RemoteExec{runner_, workspace::RemotePath{workspace::RemoteTarget{workspace::RemoteKind::docker, "box"},
                                                                   folder_.path().string()},
                                    runtime_.blocking_executor()};
        c.tasks = std::make_shared<BackgroundTasks>();
        c.timing = test::short_timing();
        return c;
    }

    Runtime runtime_{Runtime::Threads{2, 2}};
    kavra::test::TempDir folder_;
    kavra::test::TempDir home_;
    std::shared_ptr<test::WaitingShRunner> runner_ = std::make_shared<test::WaitingShRunner>(home_.path().string());
};

TEST_F(RemoteBashTest, RunsInTheFolderWithoutTheMarkerAndWithLineFeeds)
{
    const ToolOutcome hi = run_on(runtime_, bash_tool(context(), {{"command", "printf 'hello\\r\\nworld\\r\\n'; pwd; echo \"$TERM $KAVRA_AGENT\""}}));
    // The CRLFs printed by the command arrive as line feeds. The last line shows the environment
    // the command sees: TERM is dumb and KAVRA_AGENT is 1.
    EXPECT_EQ(hi.text, "hello\nworld\n" + folder_.path().string() + "\ndumb 1\n");
    const ToolOutcome code = run_on(runtime_, bash_tool(context(), {{"command", "exit 3"}}));
    EXPECT_EQ(code.text, "(нет вывода)\nКод выхода: 3");
}

TEST_F(RemoteBashTest, TimeOutStopsTheRemoteGroup)
{
    const ToolOutcome outcome =
        run_on(runtime_, bash_tool(context(), {{"command", "echo $$; sleep 1000"}, {"timeout", 1000}}));
    EXPECT_TRUE(outcome.is_error);
    const auto pids = test::pids_in(outcome.meta["output"].get<std::string>());
    ASSERT_EQ(pids.size(), 1u);
    // The wrapper's shell leads the far side's group; its pid is the reported group.
    const auto commands = runner_->commands();
    // The first command is the wrapped call itself, the second the kill sent at the time-out.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1], remote_kill_text(static_cast<std::uint32_t>(pids[0])));
    EXPECT_TRUE(test::killed(pids[0]));
}

TEST_F(RemoteBashTest, StoppingTheCallStopsTheRemoteGroupAndTheRunner)
{
    namespace asio = boost::asio;
    asio::cancellation_signal stop;
    // The live callback runs on the runtime's threads while this thread reads the text, so both
    // sides take the lock.
    std::mutex mutex;
    std::string live;
    auto c = context();
    c.live = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        live += text;
    };
    auto done = asio::co_spawn(runtime_.executor(), bash_tool(c, {{"command", "echo $$; sleep 1000"}}),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    std::vector<pid_t> pids;
    // The call is cancelled only after the shell has printed its pid, since the expected kill text
    // is built from it. The lock is released before yielding so that the callback can add text.
    while (pids.empty()) {
        {
            std::lock_guard lock(mutex);
            pids = test::pids_in(live);
        }
        if (pids.empty())
            std::this_thread::yield();
    }
    // Asio's cancellation signals are not thread-safe, so the emit is posted to the call's
    // executor instead of being made from the test's thread.
    asio::post(runtime_.executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(done.get().is_error);
    const auto commands = runner_->commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1], remote_kill_text(static_cast<std::uint32_t>(pids[0])));
    // No zombie check here: the remote kill's own child is waited for on its thread.
    EXPECT_TRUE(test::killed(pids[0]));
}

TEST_F(RemoteBashTest, ConnectionToolFailureIsExplained)
{
    struct Row {
        const char* name;
        const char* command;
        bool is_error;
        std::string text;
        int exit_code;
    };
    // A failure of the connection tool is told by its words together with the exit code. The same
    // kind of words with exit code 2 or 0 belong to the command and pass through unchanged.
    const Row rows[] = {
        {"stopped container", "echo 'Error response from daemon: container 1f is not running' >&2; exit 1", true,
         "контейнер box остановлен — запустите его (docker start box)", 1},
        {"no sh in the container", "echo 'exec: \"sh\": executable file not found in $PATH'; exit 127", true,
         "в контейнере box нет оболочки sh — с таким контейнером работать нельзя", 127},
        {"the command's own words with exit 2", "echo 'executable file not found'; exit 2", false,
         "executable file not found\n\nКод выхода: 2", 2},
        {"daemon words with success", "echo 'Error response from daemon'", false, "Error response from daemon\n", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolOutcome outcome = run_on(runtime_, bash_tool(context(), {{"command", row.command}}));
        EXPECT_EQ(outcome.is_error, row.is_error);
        EXPECT_EQ(outcome.text, row.text);
        EXPECT_EQ(outcome.meta["exitCode"], row.exit_code);
        EXPECT_EQ(outcome.meta["timedOut"], false);
    }
    const ToolOutcome stopped = run_on(
        runtime_, bash_tool(context(), {{"command", "echo 'Error response from daemon: container 1f is not running' >&2; exit 1"}}));
    // The explanation replaces only the text shown to the model; the metadata keeps the raw
    // output, stderr included.
    EXPECT_EQ(stopped.meta["output"], "Error response from daemon: container 1f is not running\n");
}

TEST_F(RemoteBashTest, BackgroundTaskLogHasNoMarker)
{
    auto c = context();
    const ToolOutcome started =
        run_on(runtime_, bash_tool(c, {{"command", "printf 'a\\r\\nb'"}, {"run_in_background", true}}));
    auto task = c.tasks->find(started.meta["background"].get<std::string>());
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->wait_finished(30s));
    // The last line has no line feed and must still be in the log once the task has finished.
    EXPECT_EQ(task->log(), "a\nb");
    EXPECT_EQ(task->status(), 0);
}

}  // namespace
}  // namespace kavra::agent::shell
