/*
 * Runs the terminal commands of an in-process app against real shells and checks what the page's
 * channel receives, what /proc shows and what is left behind after a close. A test opens a
 * terminal on a named channel, types into it by id, then pumps the harness until the wanted text
 * or the exit message has arrived. The harness is built on first use, so environment changes must
 * come before that. Ids count up from 1 within one harness, which is why tests write to 1, 2 or 3
 * directly. The flow test also reads the app's own output counters.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process_table.hpp"
#include "host/app.hpp"
#include "support/app_harness.hpp"
#include "support/remote/test_sshd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/terminal/terminal_link.hpp"
#include "workspace/terminals.hpp"

namespace kavra::test {

namespace {

namespace fs = std::filesystem;

// The live (not zombie) processes of a session.
std::vector<process::ProcessEntry> term_session_members(pid_t session)
{
    std::vector<process::ProcessEntry> members = process::running_processes();
    // Filtering by session rather than by process group also finds background jobs, which an
    // interactive shell puts in groups of their own. The shell leads its session, so callers pass
    // the shell's pid as the session id, even after the shell has ended.
    std::erase_if(members, [session](const process::ProcessEntry& proc) { return proc.session != session; });
    return members;
}

bool term_session_runs(pid_t session, const std::string& name)
{
    for (const process::ProcessEntry& proc : term_session_members(session))
        if (proc.name == name)
            return true;
    return false;
}

// The directory iterator holds a descriptor of its own while it counts. Both sides of a comparison
// include it, so only differences between two counts mean anything.
std::size_t term_open_descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Takes the full process list, not the running one used for sessions, so a child that has ended
// but was not reaped still counts as left behind.
std::size_t term_child_processes()
{
    std::size_t count = 0;
    for (const process::ProcessEntry& proc : process::all_processes())
        count += proc.parent == ::getpid() ? 1 : 0;
    return count;
}

// Only the close grace differs from the defaults; the tests that wait for processes to vanish
// after a close run with 300 ms.
Timing term_timing()
{
    Timing timing = Timing::defaults();
    timing.terminal_close_grace = std::chrono::milliseconds(300);
    return timing;
}

class TerminalCommands : public ::testing::Test {
protected:
    // Built on the first call, so a derived SetUp can still change PATH before the app starts.
    // After harness_ is reset, another call would quietly start a second app, so a test that ends
    // the app must not use the helpers below afterwards.
    AppHarness& harness()
    {
        if (!harness_)
            harness_ = std::make_unique<AppHarness>(AppHarness::Options{.timing = term_timing()});
        return *harness_;
    }

    // A null cwd asks for the home folder. The sizes are plain ints so that a test can pass values
    // the command has to refuse.
    Outcome open_terminal(const std::string& channel, Json cwd, int cols = 80, int rows = 24)
    {
        return harness().invoke("term_open", Json{{"cwd", std::move(cwd)},
                                                  {"cols", cols},
                                                  {"rows", rows},
                                                  {"onEvent", AppHarness::channel(channel)}});
    }

    Outcome write(std::uint32_t id, const std::string& data)
    {
        return harness().invoke("term_write", Json{{"id", id}, {"data", data}});
    }

    // Everything the terminal printed so far.
    std::string output(const std::string& channel)
    {
        std::string text;
        // The pieces are joined in order of arrival, so a needle cut between two messages is still
        // found by the searches on this text.
        for (const Json& message : harness().channel_messages(channel))
            if (message.value("type", "") == "data")
                text += message.value("data", "");
        return text;
    }

    // The terminal echoes what is typed, so waiting for the typed text would prove nothing. Tests
    // type a marker such as M_$((6*7)) and wait for M_42, which only the shell's evaluation can
    // print.
    bool wait_output(const std::string& channel, const std::string& needle)
    {
        return harness().pump_until([&] { return output(channel).find(needle) != std::string::npos; });
    }

    // Returns the raw JSON text, so tests compare the exact message, field order included. Printed
    // output cannot be mistaken for it: inside a data message the quotes are escaped, and the
    // search text no longer matches.
    std::optional<std::string> exit_text(const std::string& channel)
    {
        for (const std::string& text : harness().channel_texts(channel))
            if (text.find("\"type\":\"exit\"") != std::string::npos)
                return text;
        return std::nullopt;
    }

    bool wait_exit(const std::string& channel)
    {
        return harness().pump_until([&] { return exit_text(channel).has_value(); });
    }

    // The bytes of output (UTF-8 text) the channel has received so far.
    std::size_t received_bytes(const std::string& channel)
    {
        // Counts the decoded text, not the JSON around it. This is the unit term_ack expects, as
        // the flood test confirms by comparing it with the app's unacknowledged count.
        std::size_t bytes = 0;
        for (const Json& message : harness().channel_messages(channel))
            if (message.value("type", "") == "data")
                bytes += message.value("data", "").size();
        return bytes;
    }

    // Reads the app's state directly without pumping, so it also works while the main loop stands
    // still. An unknown id yields a default-constructed flow instead of a failure.
    workspace::TerminalOutputFlow output_flow(std::uint32_t id)
    {
        return harness().app().state<workspace::Terminals>().output_flow(id).value_or(workspace::TerminalOutputFlow{});
    }

    // Gives -1 if the terminal is not listed or has no shell pid. Check for that before waiting
    // for a session to become empty, since a session that does not exist looks empty at once.
    pid_t shell_pid(std::uint32_t id)
    {
        for (const auto& open : harness().app().state<workspace::Terminals>().list())
            if (open.id == id && open.shell_pid)
                return *open.shell_pid;
        return -1;
    }

    // The order of these members matters: home_env_ reads the path of user_home_, and harness_
    // comes last so that it is destroyed first, while the folder and both variables are still in
    // place.
    TempDir user_home_;
    ScopedEnv home_env_{"HOME", user_home_.path().string()};
    ScopedEnv shell_env_{"SHELL", "/bin/bash"};
    std::unique_ptr<AppHarness> harness_;
};

TEST_F(TerminalCommands, OpensLoginShellInHomeAtTheSmallestSizeAndResizes)
{
    const std::string home = user_home_.path().string();
    // Zero by zero is accepted and raised to the smallest size, 10 columns by 2 rows.
    const Outcome opened = open_terminal("t1", nullptr, 0, 0);
    ASSERT_TRUE(opened.ok()) << opened.error.value_or("");
    EXPECT_EQ(opened.text, R"({"id":1,"shell":"bash","cwd":")" + home + R"("})");

    ASSERT_TRUE(write(1, "stty size; echo M_$((6*7))\n").ok());
    ASSERT_TRUE(wait_output("t1", "M_42")) << output("t1");
    // stty prints rows before columns, the reverse of the order in the command's arguments, hence
    // "2 10" here and "30 100" after the resize.
    EXPECT_NE(output("t1").find("2 10"), std::string::npos) << output("t1");

    const Outcome resized = harness().invoke("term_resize", Json{{"id", 1}, {"cols", 100}, {"rows", 30}});
    ASSERT_TRUE(resized.ok()) << resized.error.value_or("");
    EXPECT_TRUE(resized.result->is_null());
    ASSERT_TRUE(write(1, "stty size; echo N_$((6*7))\n").ok());
    ASSERT_TRUE(wait_output("t1", "N_42")) << output("t1");
    EXPECT_NE(output("t1").find("30 100"), std::string::npos) << output("t1");

    // A folder that does not exist falls back to the home folder; an existing one is used.
    const Outcome missing = open_terminal("t2", "/no/such/folder");
    ASSERT_TRUE(missing.ok()) << missing.error.value_or("");
    EXPECT_EQ((*missing.result)["cwd"], home);
    EXPECT_EQ((*missing.result)["id"], 2);
    TempDir project;
    const Outcome in_project = open_terminal("t3", project.path().string());
    ASSERT_TRUE(in_project.ok()) << in_project.error.value_or("");
    EXPECT_EQ((*in_project.result)["cwd"], project.path().string());
    // The markers on both sides pin the whole path, so a longer or shorter folder name cannot
    // match.
    ASSERT_TRUE(write(3, "echo P_$(pwd)_P\n").ok());
    EXPECT_TRUE(wait_output("t3", "P_" + project.path().string() + "_P")) << output("t3");

    // What the updater reads: each open terminal with its live shell.
    const auto open = harness().app().state<workspace::Terminals>().list();
    // None of the three terminals has been closed, and the failed folder lookup still opened one.
    ASSERT_EQ(open.size(), 3u);
    for (const auto& terminal : open) {
        ASSERT_TRUE(terminal.shell_pid.has_value());
        // Signal 0 delivers nothing; a result of 0 only says that the pid exists and may be
        // signalled.
        EXPECT_EQ(::kill(*terminal.shell_pid, 0), 0) << terminal.id;
    }
}

TEST_F(TerminalCommands, CharacterSplitAcrossReadsArrivesWhole)
{
    ASSERT_TRUE(open_terminal("t", nullptr).ok());
    // Octal 321 and 217 are the bytes D1 8F, the UTF-8 form of я. The pause between them makes the
    // reader receive the first byte alone, so it has to hold that byte back until the second
    // arrives.
    ASSERT_TRUE(write(1, "printf '\\321'; sleep 0.2; printf '\\217\\n'; echo M_$((6*7))\n").ok());
    ASSERT_TRUE(wait_output("t", "M_42")) << output("t");
    bool whole = false;
    for (const Json& message : harness().channel_messages("t")) {
        const std::string data = message.value("data", "");
        // EF BF BD is U+FFFD, the replacement character, which would appear if either half were
        // decoded by itself.
        EXPECT_EQ(data.find("\xEF\xBF\xBD"), std::string::npos) << data;
        // Looks at one message at a time: in the joined output two halves sent separately would
        // form the letter again and hide the split.
        whole = whole || data.find("я") != std::string::npos;
    }
    EXPECT_TRUE(whole) << output("t");
}

TEST_F(TerminalCommands, EndOfShellReportsItsCodeAndLaterInputIsDropped)
{
    struct Row {
        const char* name;
        const char* command;
        const char* exit;
    };
    // A shell ended by a signal is reported as 128 plus the signal's number, so signal 9 gives
    // 137. $$ is the shell's own pid.
    const Row rows[] = {
        {"exit code", "exit 7\n", R"({"type":"exit","code":7})"},
        {"killed by a signal", "kill -9 $$\n", R"({"type":"exit","code":137})"},
    };
    std::uint32_t id = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string channel = std::string("t-") + row.name;
        const Outcome opened = open_terminal(channel, nullptr);
        ASSERT_TRUE(opened.ok()) << opened.error.value_or("");
        // Both rows share one harness, so the second terminal has a new id and it must be taken
        // from the answer.
        id = (*opened.result)["id"].get<std::uint32_t>();
        ASSERT_TRUE(write(id, row.command).ok());
        ASSERT_TRUE(wait_exit(channel)) << output(channel);
        // By now the shell is gone but its terminal is still registered, so the calls below
        // succeed where the same calls on a closed id would return an error.
        EXPECT_EQ(exit_text(channel), row.exit);

        // The terminal stays until it is closed: input is dropped, a resize still finds it.
        const Outcome late = write(id, "echo late\n");
        ASSERT_TRUE(late.ok()) << late.error.value_or("");
        EXPECT_TRUE(late.result->is_null());
        EXPECT_TRUE(harness().invoke("term_resize", Json{{"id", id}, {"cols", 90}, {"rows", 20}}).ok());
        ASSERT_TRUE(harness().invoke("term_close", Json{{"id", id}}).ok());
        // Exactly one "exit", also after the close.
        std::size_t exits = 0;
        // Data messages cannot add to this count, because quotes in printed text are escaped in
        // the raw JSON.
        for (const std::string& text : harness().channel_texts(channel))
            exits += text.find("\"exit\"") != std::string::npos ? 1 : 0;
        EXPECT_EQ(exits, 1u);
    }
}

TEST_F(TerminalCommands, BackgroundJobDoesNotHoldBackTheEndAndDiesWithTheClose)
{
    ASSERT_TRUE(open_terminal("t", nullptr).ok());
    // Taken while the shell lives: later the pid serves as the session id and as the /proc entry
    // to watch, when the app can no longer be asked for it.
    const pid_t shell = shell_pid(1);
    ASSERT_GT(shell, 0);
    // The job inherits the terminal and keeps it open after the shell has gone, so the exit
    // message cannot depend on the output reaching its end. A bare exit returns the status of the
    // last command, here 0 for starting the job.
    ASSERT_TRUE(write(1, "sleep 1000 & exit\n").ok());
    ASSERT_TRUE(wait_exit("t")) << output("t");
    EXPECT_EQ(exit_text("t"), R"({"type":"exit","code":0})");
    // The job's fork may not have reached its exec yet when the shell's end arrives.
    EXPECT_TRUE(harness().pump_until([&] { return term_session_runs(shell, "sleep"); }))
        << "the background job should still run";

    ASSERT_TRUE(harness().invoke("term_close", Json{{"id", 1}}).ok());
    // Two separate waits: the first sees the job end, the second sees the shell reaped, since a
    // zombie is missing from the running processes but keeps its /proc entry.
    EXPECT_TRUE(harness().pump_until([&] { return term_session_members(shell).empty(); }));
    EXPECT_TRUE(harness().pump_until([&] { return !fs::exists("/proc/" + std::to_string(shell)); }))
        << "the shell is left a zombie";
}

TEST_F(TerminalCommands, UnknownIdsAreClosedTerminals)
{
    // Writing, resizing and acknowledging report a closed terminal, while closing an unknown id
    // succeeds with null, so a repeated close does no harm.
    const Outcome written = write(99, "x");
    EXPECT_EQ(written.error, "терминал уже закрыт");
    const Outcome resized = harness().invoke("term_resize", Json{{"id", 99}, {"cols", 80}, {"rows", 24}});
    EXPECT_EQ(resized.error, "терминал уже закрыт");
    const Outcome acknowledged = harness().invoke("term_ack", Json{{"id", 99}, {"bytes", 10}});
    EXPECT_EQ(acknowledged.error, "терминал уже закрыт");
    const Outcome closed = harness().invoke("term_close", Json{{"id", 99}});
    ASSERT_TRUE(closed.ok()) << closed.error.value_or("");
    EXPECT_TRUE(closed.result->is_null());

    // Sizes are unsigned 16-bit numbers.
    const Outcome too_wide = open_terminal("t", nullptr, 70000, 24);
    EXPECT_EQ(too_wide.error, "аргумент cols команды term_open: нужно целое число от 0 до 65535");
    // The id is unknown here too, yet the error is about bytes: arguments are checked before the
    // terminal is looked up.
    const Outcome negative = harness().invoke("term_ack", Json{{"id", 99}, {"bytes", -1}});
    EXPECT_EQ(negative.error, "аргумент bytes команды term_ack: нужно целое число от 0 до 18446744073709551615");
    // The refused open above must not have left a terminal in the list.
    EXPECT_TRUE(harness().app().state<workspace::Terminals>().list().empty());
}

TEST_F(TerminalCommands, ClosingLiveShellEndsItsGroupAndReapsIt)
{
    ASSERT_TRUE(open_terminal("t", nullptr).ok());
    ASSERT_TRUE(write(1, "echo M_$((6*7))\n").ok());
    // Waiting for the marker makes sure the shell is up and reading commands, so the close meets a
    // live shell and not one still starting.
    ASSERT_TRUE(wait_output("t", "M_42")) << output("t");
    const pid_t shell = shell_pid(1);
    ASSERT_GT(shell, 0);

    const Outcome closed = harness().invoke("term_close", Json{{"id", 1}});
    ASSERT_TRUE(closed.ok()) << closed.error.value_or("");
    EXPECT_TRUE(closed.result->is_null());
    // The terminal leaves the list as soon as the close returns, before its exit message has been
    // waited for.
    EXPECT_TRUE(harness().app().state<workspace::Terminals>().list().empty());
    ASSERT_TRUE(wait_exit("t"));
    // The code is null when the close ended the shell, unlike the numbers reported for a shell
    // that ended by itself.
    EXPECT_EQ(exit_text("t"), R"({"type":"exit","code":null})");
    EXPECT_TRUE(harness().pump_until([&] { return !fs::exists("/proc/" + std::to_string(shell)); }))
        << "the shell is left running or a zombie";
    // A negative pid addresses the process group, whose id equals the shell's pid. Signal 0
    // succeeds as long as one member is left, so a failure shows that the group is gone.
    EXPECT_NE(::kill(-shell, 0), 0) << "the shell's group is still there";
    EXPECT_EQ(write(1, "x").error, "терминал уже закрыт");
}

TEST_F(TerminalCommands, LargeInputNeverBlocksTheMainThread)
{
    ASSERT_TRUE(open_terminal("busy", nullptr).ok());
    const pid_t shell = shell_pid(1);
    ASSERT_TRUE(write(1, "sleep 1000\n").ok());
    // From here on the foreground program is sleep, which reads no input, so what is written next
    // stays waiting.
    ASSERT_TRUE(harness().pump_until([&] { return term_session_runs(shell, "sleep"); }));

    // Lines, so the terminal's line buffer fills and stops taking input rather than dropping it.
    std::string paste;
    const std::string line(99, 'a');
    // Each line is 100 bytes with its newline, so the loop stops at 100,000 lines, exactly
    // 10,000,000 bytes. One paste fits under the 16 MiB limit (16,777,216 bytes); a second on top
    // of it does not.
    while (paste.size() < 10'000'000)
        paste += line + "\n";
    const Outcome first = write(1, paste);
    ASSERT_TRUE(first.ok()) << first.error.value_or("");
    EXPECT_TRUE(first.result->is_null());

    // Meanwhile the program answers, and another terminal works.
    EXPECT_TRUE(harness().invoke("app_info").ok());
    ASSERT_TRUE(open_terminal("other", nullptr).ok());
    ASSERT_TRUE(write(2, "echo M_$((6*7))\n").ok());
    EXPECT_TRUE(wait_output("other", "M_42")) << output("other");

    // Past 16 MiB waiting, input is refused rather than piled up.
    EXPECT_EQ(write(1, paste).error, "терминал не успевает принимать ввод — подождите и повторите");

    // The close must work with megabytes of input still waiting for a program that reads none of
    // it.
    ASSERT_TRUE(harness().invoke("term_close", Json{{"id", 1}}).ok());
    ASSERT_TRUE(wait_exit("busy"));
    EXPECT_TRUE(harness().pump_until([&] { return term_session_members(shell).empty(); }));
}

// A fast program's output reaches the page in large messages, not in the few hundred bytes the
// terminal hands over at a time: each message costs the main thread and the page alike.
TEST_F(TerminalCommands, FastOutputIsSentInLargeBlocks)
{
    ASSERT_TRUE(open_terminal("fast", nullptr).ok());
    // The terminal turns each newline into a carriage return and a newline, so more than the
    // 3,000,000 bytes cut by head arrive. That is why the check below is a lower bound.
    ASSERT_TRUE(write(1, "yes 0123456789abcdef | head -c 3000000; echo; echo F_$((6*7))\n").ok());
    std::size_t acknowledged = 0;
    ASSERT_TRUE(harness().pump_until([&] {
        const std::size_t got = received_bytes("fast");
        if (got > acknowledged) {
            // Only the newly received bytes are acknowledged each time. Without this the reader
            // would pause at the unacknowledged high mark and F_42 would not arrive.
            EXPECT_TRUE(harness().invoke("term_ack", Json{{"id", 1}, {"bytes", got - acknowledged}}).ok());
            acknowledged = got;
        }
        return output("fast").find("F_42") != std::string::npos;
    }));
    std::size_t messages = 0;
    for (const Json& message : harness().channel_messages("fast"))
        if (message.value("type", "") == "data")
            ++messages;
    const std::size_t bytes = received_bytes("fast");
    // Also guards the division below: with this many bytes received, there is at least one
    // message.
    ASSERT_GE(bytes, 3'000'000u);
    // An average of 8192 bytes allows about 366 messages for 3,000,000 bytes. The small messages
    // for the prompt and the echo are counted in as well.
    EXPECT_GE(bytes / messages, 8192u) << messages << " messages for " << bytes << " bytes";
}

// `yes` with numbered lines, so a line lost or out of order shows. The page first takes nothing
// at all (its main thread does not run), then runs but acknowledges nothing, then acknowledges
// all it got.
TEST_F(TerminalCommands, FloodWaitsForThePageWithinBoundsAndLosesNothing)
{
    constexpr int lines = 300000;
    // The reader may read one more block (three bytes of text for each byte read, at worst)
    // before it sees a mark crossed.
    constexpr std::size_t slack = 3 * workspace::terminal_read_block_bytes;
    // A way out for the waits below: if the reader fails to stop, they end once this much has
    // arrived, and the checks after them fail.
    constexpr std::size_t far_past_any_mark = 4 * workspace::terminal_unacknowledged_high_bytes;
    ASSERT_TRUE(open_terminal("flood", nullptr).ok());
    // cat -n numbers the lines from 1, padded to six columns and followed by a tab, so each
    // reaches the page as ten bytes, about 3,000,000 in all.
    ASSERT_TRUE(write(1, "yes | cat -n | head -n " + std::to_string(lines) + "; echo E_$((6*7))\n").ok());

    // Nothing runs on the main thread: the reader stops once enough waits in its queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Sleeps instead of pumping, because pump_until would run the main loop and deliver the queue
    // this phase wants to see fill up.
    while (std::chrono::steady_clock::now() < deadline && !output_flow(1).paused
           && received_bytes("flood") < far_past_any_mark)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(output_flow(1).paused);
    EXPECT_LE(output_flow(1).undelivered_bytes, workspace::terminal_undelivered_high_bytes + slack);
    EXPECT_LE(received_bytes("flood"), workspace::terminal_undelivered_high_bytes + slack);

    // The main thread runs and the page acknowledges nothing: the reader stops at the high mark
    // of unacknowledged output, and stays stopped.
    ASSERT_TRUE(harness().pump_until([&] {
        // A pause alone proves nothing here, as the one from the full queue may still hold. With
        // nothing undelivered, the only thing left to hold the reader is the unacknowledged
        // output.
        const auto flow = output_flow(1);
        return (flow.paused && flow.undelivered_bytes == 0) || received_bytes("flood") >= far_past_any_mark;
    }));
    const std::size_t held = received_bytes("flood");
    EXPECT_GE(held, workspace::terminal_unacknowledged_high_bytes);
    EXPECT_LE(held, workspace::terminal_unacknowledged_high_bytes + slack);
    // Nothing has been acknowledged yet, so all that was received is still outstanding.
    EXPECT_EQ(output_flow(1).unacknowledged_bytes, held);
    int rounds = 0;
    // The condition turns true on its 21st check, which simply gives the main loop some rounds in
    // which a reader that failed to stay paused would send more.
    harness().pump_until([&] { return ++rounds > 20; });
    EXPECT_EQ(received_bytes("flood"), held);
    EXPECT_TRUE(output_flow(1).paused);

    // The page acknowledges what it has got: the output goes on to its end.
    std::size_t acknowledged = 0;
    std::size_t most_outstanding = 0;
    ASSERT_TRUE(harness().pump_until([&] {
        const std::size_t got = received_bytes("flood");
        // Sampled before the acknowledgement below, when the outstanding amount is at its highest
        // for this round.
        most_outstanding = std::max(most_outstanding, output_flow(1).unacknowledged_bytes);
        if (got > acknowledged) {
            const Outcome acked = harness().invoke("term_ack", Json{{"id", 1}, {"bytes", got - acknowledged}});
            EXPECT_TRUE(acked.ok()) << acked.error.value_or("");
            acknowledged = got;
        }
        return output("flood").find("E_42") != std::string::npos;
    })) << received_bytes("flood");
    EXPECT_LE(most_outstanding, workspace::terminal_unacknowledged_high_bytes + slack);

    // Every numbered line arrived, once and in order.
    const std::string text = output("flood");
    std::vector<int> numbers;
    std::size_t start = 0;
    while (start < text.size()) {
        // The last piece may have no newline; it then runs to the end of the text, and start moves
        // past the end to finish the loop.
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The shell's own control sequences end with a carriage return before the first line.
        if (const auto last_return = line.rfind('\r'); last_return != std::string_view::npos)
            line.remove_prefix(last_return + 1);
        // For an empty line or one of spaces only the search returns npos; min caps it at the
        // line's length, which remove_prefix requires.
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        int number = 0;
        // A line "    42\ty" followed by a carriage return is by now "42\ty": the number is 42 and
        // the rest a tab and y, so it counts. The prompt, the echoed command and E_42 do not have
        // this form and are skipped.
        const auto [rest, failed] = std::from_chars(line.data(), line.data() + line.size(), number);
        if (failed == std::errc() && std::string_view(rest, line.data() + line.size() - rest) == "\ty")
            numbers.push_back(number);
    }
    // Must come before the loop, which indexes numbers up to lines. A lost, repeated or swapped
    // line then shows as a value other than i + 1.
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i)
        ASSERT_EQ(numbers[static_cast<std::size_t>(i)], i + 1) << "line " << i;

    // Acknowledging more than was sent counts as all of it.
    ASSERT_TRUE(harness().invoke("term_ack", Json{{"id", 1}, {"bytes", 1u << 30}}).ok());
    // 1 << 30 is far more than was outstanding; the count stops at zero instead of wrapping
    // around.
    EXPECT_EQ(output_flow(1).unacknowledged_bytes, 0u);
    EXPECT_FALSE(output_flow(1).paused);
}

TEST_F(TerminalCommands, OpenAndCloseLeaveNoDescriptorsOrChildrenBehind)
{
    // Compares with "at most" because a close finishes in the background and the counts fall
    // towards the baseline while the loop is pumped.
    const auto settled = [&](std::size_t descriptors, std::size_t children) {
        return harness().pump_until(
            [&] { return term_open_descriptors() <= descriptors && term_child_processes() <= children; });
    };
    // One round first, so what the program opens once on first use is counted in.
    const std::size_t children = term_child_processes();
    ASSERT_TRUE(open_terminal("warm", nullptr).ok());
    ASSERT_TRUE(harness().invoke("term_close", Json{{"id", 1}}).ok());
    ASSERT_TRUE(wait_exit("warm"));
    // The descriptor count is taken once, at the call, so this mainly waits for the children to
    // return to the number counted before the app was built.
    ASSERT_TRUE(settled(term_open_descriptors(), children));
    const std::size_t descriptors = term_open_descriptors();

    // One descriptor or child lost per round would end up 100 above the baseline. The loop does
    // not wait for exits, so several terminals may be closing at once.
    for (std::uint32_t round = 0; round < 100; ++round) {
        const std::string channel = "c" + std::to_string(round);
        const Outcome opened = open_terminal(channel, nullptr);
        ASSERT_TRUE(opened.ok()) << opened.error.value_or("");
        ASSERT_TRUE(harness().invoke("term_close", Json{{"id", (*opened.result)["id"]}}).ok());
    }
    EXPECT_TRUE(settled(descriptors, children))
        << term_open_descriptors() << " descriptors (from " << descriptors << "), " << term_child_processes()
        << " children (from " << children << ")";
    EXPECT_TRUE(harness().app().state<workspace::Terminals>().list().empty());
}

TEST_F(TerminalCommands, ProgramExitClosesEveryTerminal)
{
    ASSERT_TRUE(open_terminal("a", nullptr).ok());
    ASSERT_TRUE(open_terminal("b", nullptr).ok());
    // The pids must be read now, since the app that knows them is destroyed below.
    const pid_t first = shell_pid(1);
    const pid_t second = shell_pid(2);
    ASSERT_TRUE(write(1, "sleep 1000\n").ok());
    // The first shell has its sleep in the foreground and the second in the background, so both
    // kinds of job have to be ended by the exit.
    ASSERT_TRUE(write(2, "sleep 1000 &\n").ok());
    ASSERT_TRUE(harness().pump_until([&] { return term_session_runs(first, "sleep") && term_session_runs(second, "sleep"); }));

    harness_.reset();
    // The exit waited for the readers, which reaped both shells; what ran in them was hung up.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first)));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(second)));
    // The sleeps were started by the shells, not by this process, so their end is not part of what
    // the exit waits for. With no harness left to pump, it is polled for up to 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline
           && !(term_session_members(first).empty() && term_session_members(second).empty()))
        std::this_thread::yield();
    EXPECT_TRUE(term_session_members(first).empty());
    EXPECT_TRUE(term_session_members(second).empty());
}

// Remote terminals through the suite's sshd and the docker fake, found on PATH as the program
// finds them.
class RemoteTerminal : public TerminalCommands {
protected:
    // Puts a folder holding ssh and docker in front of PATH. This has to happen before the first
    // harness() call; a failed assertion here keeps the test body from running.
    void SetUp() override
    {
        std::string why;
        sshd_ = shared_sshd(why);
        ASSERT_NE(sshd_, nullptr) << why;
        // The script names /usr/bin/ssh in full, because plain ssh would find this script again
        // through PATH. "$@" passes the program's arguments on unchanged.
        write_file(bin_ / "ssh",
                   "#!/bin/sh\nexec /usr/bin/ssh -F '" + sshd_->client_config().string() + "' \"$@\"\n");
        fs::permissions(bin_ / "ssh", fs::perms::owner_all);
        fs::create_symlink(fake_docker_path(), bin_ / "docker");
        const char* path = std::getenv("PATH");
        // The old PATH stays behind the folder so other tools are still found; a default takes its
        // place if PATH is unset.
        path_env_ = std::make_unique<ScopedEnv>("PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    std::string address() const { return sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port()); }

    // Borrowed from the shared server; the fixture does not release it.
    TestSshd* sshd_ = nullptr;
    TempDir bin_;
    std::unique_ptr<ScopedEnv> path_env_;
};

TEST_F(RemoteTerminal, SshOpensTheFolderWithALoginShell)
{
    TempDir folder;
    // The folder's path is absolute, so its leading slash separates it from the port.
    const std::string uri = "ssh://" + address() + folder.path().string();
    const Outcome opened = open_terminal("ssh", uri);
    ASSERT_TRUE(opened.ok()) << opened.error.value_or("");
    EXPECT_EQ((*opened.result)["shell"], "ssh " + address());
    EXPECT_EQ((*opened.result)["cwd"], uri);
    // The 42_R marker is printed last, so once it is seen the folder line has arrived too and can
    // be checked without another wait.
    ASSERT_TRUE(write(1, "echo P_$(pwd)_P; echo $((6*7))_R\n").ok());
    ASSERT_TRUE(wait_output("ssh", "42_R")) << output("ssh");
    EXPECT_NE(output("ssh").find("P_" + folder.path().string() + "_P"), std::string::npos) << output("ssh");

    ASSERT_TRUE(harness().invoke("term_close", Json{{"id", 1}}).ok());
    ASSERT_TRUE(wait_exit("ssh"));
}

TEST_F(RemoteTerminal, DockerHomePathOpensInTheFarHome)
{
    const Outcome opened = open_terminal("docker", "docker://web/~");
    ASSERT_TRUE(opened.ok()) << opened.error.value_or("");
    EXPECT_EQ((*opened.result)["shell"], "docker web");
    EXPECT_EQ((*opened.result)["cwd"], "docker://web/~");
    ASSERT_TRUE(write(1, "echo P_$(pwd)_P\n").ok());
    // The docker fake runs on this machine with the fixture's HOME, so the far home is the test's
    // own temporary folder.
    EXPECT_TRUE(wait_output("docker", "P_" + user_home_.path().string() + "_P")) << output("docker");
    ASSERT_TRUE(write(1, "exit 3\n").ok());
    ASSERT_TRUE(wait_exit("docker")) << output("docker");
    // The far shell's exit code comes through the docker client unchanged.
    EXPECT_EQ(exit_text("docker"), R"({"type":"exit","code":3})");
}

}  // namespace

}  // namespace kavra::test
