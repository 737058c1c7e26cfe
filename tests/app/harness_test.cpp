// The headless program driven the way later subsystems test their commands: in-process
// through AppHarness, and as a separate process through kavra-invoke.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "host/app.hpp"
#include "host/command_table.hpp"
#include "host/dispatcher.hpp"
#include "core/credentials.hpp"
#include "core/home.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

// The home given through the environment must reach the shared state, and the credentials path
// must be built from it.
TEST(AppHarnessTest, RunsTheRealDispatcherWithTheHomeFromTheEnvironment)
{
    AppHarness harness;
    EXPECT_EQ(harness.app().state<KavraHome>().dir, harness.home());
    EXPECT_TRUE(harness.app().state<KavraHome>().from_env);
    EXPECT_EQ(harness.app().state<Credentials>().path(), harness.home() / ".credentials.json");

    auto logged = harness.invoke("test_log", {{"line", "hello"}});
    ASSERT_TRUE(logged.ok());
    EXPECT_TRUE(logged.result->is_null());

    // Command names are case-sensitive. An unknown name comes back as not handled, which differs
    // from a handled command that returns an error.
    auto unknown = harness.invoke("Test_log", {{"line", "x"}});
    EXPECT_FALSE(unknown.handled);
}

// The commands whose subsystem is not built yet.
std::vector<std::string> unbuilt_commands(AppHarness& harness)
{
    // Collects the names in the command table that have no handler in the dispatcher. The list
    // shrinks as handlers are added and may become empty, so callers must cope with that.
    std::vector<std::string> names;
    for (const auto& info : host::command_table()) {
        if (!harness.core().dispatcher().has_handler(info.name))
            names.emplace_back(info.name);
    }
    return names;
}

// The names come from the table at run time, so a command leaves this test by itself once it has a
// handler. Empty arguments are enough, since the answer must be the same fixed text and not an
// argument error.
TEST(AppHarnessTest, EveryCommandWithoutABodySaysItIsNotAvailableYet)
{
    AppHarness harness;
    for (const auto& name : unbuilt_commands(harness)) {
        auto outcome = harness.invoke(name, Json::object());
        ASSERT_TRUE(outcome.handled) << name;
        EXPECT_EQ(outcome.error, "команда " + name + " пока недоступна");
    }
}

// The marker is written in before_start, so it is already in the home when the app starts. Its
// fields must appear in the start flags, and the file must be gone afterwards so that a later
// start does not read it again.
TEST(AppHarnessTest, ConsumesTheRelaunchMarkerOfItsHome)
{
    AppHarness harness(AppHarness::Options{
        .before_start = [](const std::filesystem::path& home) {
            write_file(home / ".relaunch.json", R"({"hidden":true,"version":"1.2.3"})");
        },
    });
    EXPECT_TRUE(harness.core().start_flags().hidden);
    EXPECT_TRUE(harness.core().start_flags().relaunched);
    EXPECT_EQ(harness.core().start_flags().version, "1.2.3");
    EXPECT_FALSE(std::filesystem::exists(harness.home() / ".relaunch.json"));
}

// Runs kavra-invoke with `input` on stdin and returns its output lines.
std::vector<Json> run_invoke(const std::filesystem::path& home, const std::string& input, std::string extra = "")
{
    // Input and output live in their own directory, so the home holds nothing the test did not put
    // there on purpose.
    TempDir dir;
    write_file(dir / "in.jsonl", input);
    // The variable is set for this one command and does not change the test's own environment.
    // Single quotes keep spaces in the paths from splitting them.
    std::string command = "KAVRA_HOME='" + home.string() + "' '" KAVRA_INVOKE_PATH "' " + extra + " < '"
        + (dir / "in.jsonl").string() + "' > '" + (dir / "out.jsonl").string() + "'";
    // Malformed input lines must not change the exit status: callers that send them still expect
    // zero here.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<Json> lines;
    std::istringstream out(read_file(dir / "out.jsonl"));
    for (std::string line; std::getline(out, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

// Mixes a good call, a missing argument, an unknown name and a line that is not JSON; each must
// get its own output line. A fifth call is added only while some command still lacks a handler.
TEST(KavraInvokeTest, AnswersOneLinePerCallInOrder)
{
    // Found through an in-process harness, whose block ends before the separate process is
    // started.
    std::string unbuilt;
    {
        AppHarness harness;
        auto names = unbuilt_commands(harness);
        if (!names.empty())
            unbuilt = names.front();
    }
    TempDir home;
    std::string input = R"({"id":1,"cmd":"test_log","args":{"line":"x"}})"
                        "\n"
                        R"({"id":2,"cmd":"test_log","args":{}})"
                        "\n"
                        R"({"id":3,"cmd":"Settings_get","args":{}})"
                        "\n"
                        "not json\n";
    if (!unbuilt.empty())
        input += R"({"id":4,"cmd":")" + unbuilt + R"(","args":{}})" "\n";
    auto lines = run_invoke(home.path(), input);
    ASSERT_EQ(lines.size(), unbuilt.empty() ? 4u : 5u);
    EXPECT_EQ(lines[0], (Json{{"id", 1}, {"result", nullptr}}));
    EXPECT_EQ(lines[1]["id"], 2);
    EXPECT_EQ(lines[1]["error"], "invalid args `line` for command `test_log`: command test_log missing required key line");
    EXPECT_EQ(lines[2], (Json{{"id", 3}, {"error", "command Settings_get not found"}}));
    // This line has no id to echo, so only the presence of an error is checked.
    EXPECT_TRUE(lines[3].contains("error"));
    if (!unbuilt.empty()) {
        EXPECT_EQ(lines[4], (Json{{"id", 4}, {"error", "команда " + unbuilt + " пока недоступна"}}));
    }
}

// The lines are valid JSON with a field of the wrong type, and a null window counts as wrong too.
// The id must still be echoed with the error, and the good call at the end shows that the program
// kept reading.
TEST(KavraInvokeTest, AnswersAMalformedLineWithAnErrorAndGoesOn)
{
    const std::vector<std::string> malformed = {
        R"({"id":1,"cmd":"test_log","args":{"line":"x"},"window":5})",
        R"({"id":2,"cmd":"test_log","args":{"line":"x"},"window":{"label":"main"}})",
        R"({"id":3,"cmd":"test_log","args":{"line":"x"},"window":null})",
        R"({"id":4,"cmd":"test_log","args":[1,2]})",
        R"({"id":5,"cmd":"test_log","body_base64":7})",
    };
    TempDir home;
    std::string input;
    for (const std::string& line : malformed)
        input += line + "\n";
    input += R"({"id":9,"cmd":"test_log","args":{"line":"after"}})" "\n";
    auto lines = run_invoke(home.path(), input);
    ASSERT_EQ(lines.size(), malformed.size() + 1);
    for (std::size_t i = 0; i < malformed.size(); ++i) {
        SCOPED_TRACE(malformed[i]);
        // The ids in the list run from 1 to 5, in step with the index plus one.
        EXPECT_EQ(lines[i]["id"], Json(i + 1));
        EXPECT_TRUE(lines[i].contains("error")) << lines[i].dump();
    }
    EXPECT_EQ(lines.back(), (Json{{"id", 9}, {"result", nullptr}}));
}

// Shows that the separate process reads and writes the settings file in the home it was given: one
// call returns values planted there, the other patches a new one in.
TEST(KavraInvokeTest, AnswersFromTheRealStoresOfItsHome)
{
    TempDir home;
    // Values no default has: they can only come from this file.
    write_file(home / "settings.json", R"({"model":"из-дома","codeFontSize":17})");
    auto lines = run_invoke(home.path(), R"({"id":7,"cmd":"settings_get","args":{}})" "\n"
                                         R"({"id":8,"cmd":"settings_set","args":{"patch":{"zoom":1.25}}})" "\n");
    ASSERT_EQ(lines.size(), 2u);
    // Answers come in the order the calls finish, which the two commands do not fix.
    if (lines[0]["id"] == 8)
        std::swap(lines[0], lines[1]);
    EXPECT_EQ(lines[0]["id"], 7);
    ASSERT_TRUE(lines[0].contains("result")) << lines[0].dump();
    EXPECT_EQ(lines[0]["result"]["model"], Json("из-дома"));
    EXPECT_EQ(lines[0]["result"]["codeFontSize"], 17);
    EXPECT_EQ(lines[1]["id"], 8);
    EXPECT_FALSE(lines[1].contains("error")) << lines[1].dump();

    // The change went into the same file, next to what was there.
    Json stored = Json::parse(read_file(home / "settings.json"));
    // The process has exited by now, so the file is final. The patch must be merged: zoom is added
    // and model survives.
    EXPECT_EQ(stored["zoom"], 1.25);
    EXPECT_EQ(stored["model"], Json("из-дома"));
}

}  // namespace
}  // namespace kavra::test
