/*
 * Runs real bash commands through bash_tool and checks the ToolOutcome that comes back: its text,
 * error flag and meta fields. The fixture supplies a ShellToolContext whose live callback collects
 * output pieces in a mutex-guarded list, which tests compare with the final text or poll while a
 * command still runs. Where processes must die, the script prints their pids itself and the
 * helpers then check that they are gone and left no zombies. The last test starts nothing and
 * covers only how a requested timeout becomes a limit and its wording.
 */
#include "agent/tools/shell/bash_tool.hpp"

#include "shell_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <thread>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kavra::agent::shell {
namespace {

using test::pids_in;
using test::run_on;

// GoogleTest builds a new fixture for every test, so the folder, the task registry and the
// collected live text never carry over.
class BashToolTest : public ::testing::Test {
protected:
    // Each call returns a separate context over the same folder, tasks and live list, so a test
    // can redirect its own copy's target. The live callback captures this and must not outlive the
    // fixture.
    ShellToolContext context()
    {
        ShellToolContext c;
        c.executor = runtime_.executor();
        c.target.where = LocalExec{folder_.path()};
        c.tasks = tasks_;
        c.live = [this](const std::string& text) {
            // Pieces may arrive on a runtime thread while the test thread polls live_text(), so
            // both sides take the lock.
            std::lock_guard lock(live_mutex_);
            live_.push_back(text);
        };
        c.timing = test::short_timing();
        return c;
    }

    ToolOutcome bash(const Json& input, const ShellToolContext& c)
    {
        return run_on(runtime_, bash_tool(c, input));
    }
    ToolOutcome bash(const Json& input) { return bash(input, context()); }

    std::string live_text()
    {
        // Where one piece ends and the next begins depends on how the pipe was read, so only the
        // joined text is fit for comparison.
        std::lock_guard lock(live_mutex_);
        std::string all;
        for (const auto& piece : live_)
            all += piece;
        return all;
    }

    Runtime runtime_{Runtime::Threads{2, 2}};
    kavra::test::TempDir folder_;
    std::shared_ptr<BackgroundTasks> tasks_ = std::make_shared<BackgroundTasks>();
    std::mutex live_mutex_;
    std::vector<std::string> live_;
};

// A non-zero exit is not a tool error: "exit 3" leaves is_error false and reports the code in the
// meta and in a line added to the text. A placeholder stands in when there was no output.
TEST_F(BashToolTest, ForegroundResults)
{
    struct Case {
        const char* name;
        Json input;
        std::string text;
        bool is_error;
        int exit_code;
    };
    // printf turns \377 into the byte FF, which is never valid UTF-8 and comes back as U+FFFD (EF
    // BF BD). \320 is D0, the first byte of a two-byte letter; no more output follows to complete
    // it, so it is replaced as well. The literal breaks off before "b" because b is a hex digit
    // and would join the \xBD escape.
    const Case cases[] = {
        {"output", {{"command", "echo hi"}}, "hi\n", false, 0},
        {"exit code without output", {{"command", "exit 3"}}, "(нет вывода)\nКод выхода: 3", false, 3},
        {"stderr", {{"command", "echo e >&2"}}, "e\n", false, 0},
        {"bash runs && itself", {{"command", "false && echo x"}}, "(нет вывода)\nКод выхода: 1", false, 1},
        {"surrounding blanks trimmed", {{"command", "  printf 'я'  "}}, "я", false, 0},
        {"not UTF-8 output", {{"command", "printf 'a\\377b'"}}, "a\xEF\xBF\xBD" "b", false, 0},
        {"a character cut off by the end of the output", {{"command", "printf 'a\\320'"}}, "a\xEF\xBF\xBD", false, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const ToolOutcome outcome = bash(row.input);
        EXPECT_EQ(outcome.text, row.text);
        EXPECT_EQ(outcome.is_error, row.is_error);
        EXPECT_EQ(outcome.meta["exitCode"], row.exit_code);
        EXPECT_EQ(outcome.meta["timedOut"], false);
        // The duration differs from run to run, so only its type is checked.
        EXPECT_TRUE(outcome.meta["duration"].is_number_integer());
    }
    const ToolOutcome hi = bash({{"command", "echo hi"}});
    // Twelve characters is exactly the length of {"duration": with its brace and colon, so this
    // fixes duration as the first key of the serialized meta, which a lookup by key would not
    // notice.
    EXPECT_EQ(dump_compact(hi.meta).substr(0, 12), "{\"duration\":");
    EXPECT_EQ(hi.meta["output"], "hi\n");
}

TEST_F(BashToolTest, RefusalsAndStartFailures)
{
    // Blanks are trimmed before the check for emptiness, and an input that is not even an object
    // gets the same answer as a missing field.
    EXPECT_EQ(bash({{"command", "   "}}).text, "не задано поле «command»");
    EXPECT_EQ(bash(Json::array()).text, "не задано поле «command»");

    auto gone = context();
    gone.target.where = LocalExec{folder_.path() / "removed"};
    const ToolOutcome missing = bash({{"command", "echo hi"}}, gone);
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "папки чата нет: " + (folder_.path() / "removed").string());

    // A path that exists but is a regular file is refused like a missing folder, so a check for
    // existence alone would not be enough.
    kavra::test::write_file(folder_.path() / "file", "x");
    auto file = context();
    file.target.where = LocalExec{folder_.path() / "file"};
    EXPECT_EQ(bash({{"command", "echo hi"}}, file).text, "папки чата нет: " + (folder_.path() / "file").string());

    // shell_programs() gives access to shared state. The saved value goes back before the
    // expectations run, otherwise later tests in this process would look for a shell that does not
    // exist.
    const ShellPrograms saved = shell_programs();
    shell_programs() = ShellPrograms{"/nonexistent/bash", "/nonexistent/sh"};
    const ToolOutcome no_shell = bash({{"command", "echo hi"}});
    shell_programs() = saved;
    EXPECT_TRUE(no_shell.is_error);
    EXPECT_EQ(no_shell.text, "не удалось запустить оболочку: No such file or directory");
}

TEST_F(BashToolTest, LocalCommandGetsTheAgentEnvironmentInItsFolder)
{
    // The values appear in the order echoed. With cat as the pager, git prints and ends instead of
    // waiting for a key. The folder is compared in canonical form because the temporary path may
    // contain symbolic links.
    const ToolOutcome outcome =
        bash({{"command", "echo \"$NO_COLOR $PAGER $GIT_PAGER $GIT_TERMINAL_PROMPT $KAVRA_AGENT\"; pwd"}});
    EXPECT_EQ(outcome.text, "1 cat cat 0 1\n" + std::filesystem::canonical(folder_.path()).string() + "\n");
}

TEST_F(BashToolTest, TimeOutKillsTheWholeTree)
{
    // Four pids are printed: a plain background sleep, one that setsid moves to a session of its
    // own, another plain one, and the shell ($$). The second is the hard case, since a signal sent
    // to the shell's process group would not reach it.
    const Json input = {{"command", "sleep 1000 & echo $!; setsid sleep 1000 & echo $!; sleep 1000 & echo $!; "
                                    "echo $$; wait"},
                        {"timeout", 1500}};
    const ToolOutcome outcome = bash(input);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.meta["timedOut"], true);
    const std::string note =
        "\nКоманда остановлена: дольше 1,5 с. Если ей нужно больше времени, запустите её с timeout до 600000 (мс) "
        "или в фоне — run_in_background: true, вывод — TaskOutput; поиск по большой папке сузьте (Grep по нужной "
        "папке)";
    // The sizes are unsigned: with a text shorter than the note, the subtraction below would wrap
    // round and substr would throw.
    ASSERT_GE(outcome.text.size(), note.size());
    EXPECT_EQ(outcome.text.substr(outcome.text.size() - note.size()), note);
    // The pids come from the meta output because the text ends in a note with numbers of its own.
    const auto pids = pids_in(outcome.meta["output"].get<std::string>());
    ASSERT_EQ(pids.size(), 4u);
    for (pid_t pid : pids) {
        EXPECT_TRUE(test::killed(pid)) << pid;
    }
    EXPECT_TRUE(test::own_zombies().empty());
}

TEST_F(BashToolTest, SilentCommandAtItsLimit)
{
    const ToolOutcome outcome = bash({{"command", "sleep 5"}, {"timeout", 1500}});
    EXPECT_EQ(outcome.text,
              "(нет вывода)\nКоманда остановлена: дольше 1,5 с. Если ей нужно больше времени, запустите её с "
              "timeout до 600000 (мс) или в фоне — run_in_background: true, вывод — TaskOutput; поиск по большой "
              "папке сузьте (Grep по нужной папке)");
    EXPECT_TRUE(outcome.is_error);
}

// The background loop inherits the shell's stdout, so the pipe sees no end of file while the loop
// lives. The call has to finish on the shell's exit instead, and the unchanged descriptor count
// shows that it closed its end of the pipe.
TEST_F(BashToolTest, DaemonLeftBehindCannotHoldTheCall)
{
    bash({{"command", "true"}});  // the runtime's reactor opens its own descriptors on first use
    const auto before = test::open_descriptor_count();
    const ToolOutcome outcome = bash({{"command", "(while :; do sleep 0.1; echo tick; done) & echo started"}});
    EXPECT_FALSE(outcome.is_error);
    // The daemon may get a tick out before the shell's own line on a busy machine.
    EXPECT_NE(outcome.text.find("started\n"), std::string::npos) << outcome.text;
    EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST_F(BashToolTest, LiveOutputCarriesEveryPiece)
{
    // The pause makes it likely that the two lines arrive in separate reads, so a lost or repeated
    // piece would show in the joined text.
    const ToolOutcome outcome = bash({{"command", "echo one; sleep 0.05; echo two"}});
    EXPECT_EQ(outcome.text, "one\ntwo\n");
    EXPECT_EQ(live_text(), "one\ntwo\n");
}

TEST_F(BashToolTest, BigOutputIsCutInTheMiddle)
{
    // 900000 characters exceed the limits of both the text (30000) and the meta output (200000),
    // so both carry the omission mark, while the live callback still receives everything.
    const ToolOutcome outcome = bash({{"command", "head -c 900000 /dev/zero | tr '\\0' a"}});
    const std::string head(15000, 'a');
    EXPECT_EQ(outcome.text.substr(0, 15000), head);
    EXPECT_NE(outcome.text.find("\n… [пропущено "), std::string::npos);
    const auto& meta_output = outcome.meta["output"].get_ref<const std::string&>();
    EXPECT_NE(meta_output.find("\n… [пропущено "), std::string::npos);
    EXPECT_EQ(live_text().size(), 900000u);
}

// Output far past what the log keeps whole still ends with its real last line, and the note
// counts every character left out.
TEST_F(BashToolTest, LongOutputKeepsItsRealEndAndCountsTruthfully)
{
    // The same output is rebuilt here to compare against: 1288895 bytes of numbers and newlines
    // plus 11 for the last line, 1288906 in all. It is pure ASCII, so bytes and characters count
    // alike.
    std::string all;
    for (int i = 1; i <= 200000; ++i)
        all += std::to_string(i) + "\n";
    all += "FINAL-LINE\n";
    const ToolOutcome outcome = bash({{"command", "seq 1 200000; echo FINAL-LINE"}});
    EXPECT_FALSE(outcome.is_error);
    struct Row {
        const char* name;
        std::string text;
        std::size_t limit;
    };
    const Row rows[] = {
        {"text for the model", outcome.text, 30000},
        {"output in the meta", outcome.meta["output"].get<std::string>(), 200000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each end keeps half the limit. For 30000 that is 15000 characters on either side and a
        // mark that counts 1258906; for 200000 the mark counts 1088906.
        const std::size_t half = row.limit / 2;
        const std::string expected = all.substr(0, half) + "\n… [пропущено " + std::to_string(all.size() - row.limit)
                                     + " символов] …\n" + all.substr(all.size() - half);
        EXPECT_EQ(row.text.size(), expected.size());
        // A plain truth check with a short tail keeps a failure from printing both long strings in
        // full.
        EXPECT_TRUE(row.text == expected) << row.text.substr(row.text.size() - 200);
    }
    EXPECT_EQ(live_text().size(), all.size());
}

TEST_F(BashToolTest, CancellingTheCallKillsTheCommand)
{
    namespace asio = boost::asio;
    // The signal must outlive the operation bound to its slot; done.get() below waits for that
    // operation before this scope ends.
    asio::cancellation_signal stop;
    auto c = context();
    auto done = asio::co_spawn(runtime_.executor(), bash_tool(c, {{"command", "echo $$; sleep 1000"}}),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    // Stop once the shell has told us its pid.
    pid_t pid = 0;
    while (pid == 0) {
        const auto pids = pids_in(live_text());
        if (!pids.empty())
            pid = pids[0];
        else
            std::this_thread::yield();
    }
    // Coroutines started by co_spawn react by default to terminal cancellation only, so a weaker
    // type would be filtered out unless the coroutine had asked for it.
    asio::post(runtime_.executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
    // Cancellation comes back as an ordinary error outcome; an exception leaving the coroutine
    // would be rethrown here and fail the test.
    const ToolOutcome outcome = done.get();
    EXPECT_TRUE(outcome.is_error);
    EXPECT_TRUE(test::killed(pid));
    EXPECT_TRUE(test::own_zombies().empty());
}

TEST(BashTimeLimit, WordsAndCaps)
{
    const Timing timing;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> timeout;
        std::int64_t limit_ms;
        std::string words;
    };
    // Zero counts as no timeout given, not as no time at all, and 900000 is lowered to the 600000
    // cap. The words use a decimal comma and drop the fraction for whole seconds.
    const Case cases[] = {
        {"absent", std::nullopt, 120000, "120 с"},
        {"zero", 0, 120000, "120 с"},
        {"whole seconds", 2000, 2000, "2 с"},
        {"fraction", 1500, 1500, "1,5 с"},
        {"capped", 900000, 600000, "600 с"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto limit = bash_time_limit(row.timeout, timing);
        EXPECT_EQ(limit.count(), row.limit_ms);
        EXPECT_EQ(time_limit_words(limit), row.words);
    }
    // At the cap a larger timeout cannot be asked for, so the note leaves out that advice and
    // suggests only the background.
    EXPECT_EQ(timeout_note(std::chrono::milliseconds(600000), timing),
              "\nКоманда остановлена: дольше 600 с. Если ей нужно больше времени, запустите её в фоне — "
              "run_in_background: true, вывод — TaskOutput; поиск по большой папке сузьте (Grep по нужной папке)");
}

}  // namespace
}  // namespace kavra::agent::shell
