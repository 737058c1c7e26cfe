// The display is opened on X11, and the web engine tuned, without touching the environment that
// programs started from here inherit. Needs a display (run under xvfb-run); skipped without one.

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/captured_run.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "workspace/terminal/terminal_launch.hpp"

namespace kavra::test {
namespace {

namespace asio = boost::asio;

// What a child started through the process layer sees of `name` ("" when unset).
std::string child_variable(const std::string& name)
{
    asio::io_context io;
    process::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "printf %s \"${" + name + "-}\""};
    std::optional<Result<process::CapturedOutput>> output;
    auto run = [&]() -> asio::awaitable<void> {
        output.emplace(co_await process::run_captured(spec, std::nullopt, std::chrono::seconds(60), 1 << 16));
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    if (!output)
        return "failed: no answer";
    if (!*output)
        return "failed: " + output->error().message;
    return (*output)->stdout_bytes;
}

// What a terminal's shell would see of `name` ("" when unset).
std::string terminal_variable(const std::string& name)
{
    for (const auto& item : workspace::terminal_environment()) {
        if (item.starts_with(name + "="))
            return item.substr(name.size() + 1);
    }
    return "";
}

TEST(DisplayEnvironmentTest, GtkRunsOnX11AndChildrenKeepTheUsersEnvironment)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    // GDK's backend is chosen in this process alone; the web engine's tuning is set in the
    // environment for its own processes and kept from every other program started from here.
    struct Row {
        const char* variable;
        const char* users;  // the user's value, or none
    };
    const Row rows[] = {
        {"GDK_BACKEND", nullptr},
        {"GDK_BACKEND", "x11"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", nullptr},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"},
        {"JSC_forceRAMSize", nullptr},
        {"JSC_forceRAMSize", "1073741824"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.variable) + " = " + (row.users ? row.users : "(none)"));
        if (row.users)
            ::setenv(row.variable, row.users, 1);
        else
            ::unsetenv(row.variable);
        ASSERT_TRUE(platform::init_display());
        EXPECT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default()));
        const std::string expected = row.users ? row.users : "";
        EXPECT_EQ(child_variable(row.variable), expected);
        EXPECT_EQ(terminal_variable(row.variable), expected);
        ::unsetenv(row.variable);
    }
    ::unsetenv("GDK_BACKEND");
}

}  // namespace
}  // namespace kavra::test
