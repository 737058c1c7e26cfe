/*
 * Gives search tests a way to run one tool call to its end on the test's own thread, plus helpers
 * for files and shell text. execute() starts the call as a coroutine and turns the event loop
 * until the outcome arrives. Paths given to the file helpers are relative to the project folder.
 */
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "agent/executor/tool_call_fixture.hpp"
#include "support/scoped_env.hpp"

// Glob and Grep calls through the executor on a project in a temporary folder, with the
// user's home and configuration folders in another one.
namespace kavra::agent::test {

namespace fs = std::filesystem;

class SearchFixture : public ToolCallFixture {
protected:
    // Declared before the variables below, whose initial values use its path.
    kavra::test::TempDir user;
    kavra::test::ScopedEnv home{"HOME", (user.path() / "home").string()};
    kavra::test::ScopedEnv xdg{"XDG_CONFIG_HOME", (user.path() / "config").string()};
    // A personal ripgrep configuration could add flags and change the results.
    kavra::test::ScopedEnv rg_config{"RIPGREP_CONFIG_PATH", std::nullopt};

    ToolOutcome execute(std::string name, Json input)
    {
        ToolCall call{"tu1", std::move(name), std::move(input)};
        ToolCallContext context{params, host, state, allow, mcp_tools};
        std::optional<ToolOutcome> out;
        asio::co_spawn(io, execute_tool(context, call), [&](std::exception_ptr e, ToolOutcome outcome) {
            EXPECT_FALSE(e);
            out = std::move(outcome);
        });
        // An io_context that ran out of work stays stopped until restart(). If run_one() then
        // finds nothing to do, the call can never finish, so the loop ends and an error is
        // returned.
        while (!out) {
            io.restart();
            if (io.run_one() == 0)
                break;
        }
        return out.value_or(ToolOutcome::error("не завершился"));
    }

    fs::path at(const std::string& rel) const { return dir.path() / rel; }
    std::string path_of(const std::string& rel) const { return at(rel).string(); }

    void put(const std::string& rel, const std::string& text = "x\n") { kavra::test::write_file(at(rel), text); }

    // Sets a file's modification time to `seconds` after a fixed moment.
    void stamp(const std::string& rel, int seconds)
    {
        fs::last_write_time(at(rel), fs::file_time_type(std::chrono::seconds(1'700'000'000 + seconds)));
    }

    // Returns standard output only; the exit status is dropped, and a failed popen gives an empty
    // string.
    static std::string shell_output(const std::string& command)
    {
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return out;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
        return out;
    }

    // Makes one shell word: a'b becomes 'a'\''b'.
    static std::string quoted(const std::string& text)
    {
        std::string out = "'";
        for (char c : text)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
};

}  // namespace kavra::agent::test
