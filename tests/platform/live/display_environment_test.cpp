// The display is opened on X11 without touching the environment that programs started from
// here inherit. Needs a display (run under xvfb-run); skipped without one.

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

namespace kavra::test {
namespace {

namespace asio = boost::asio;

// What a child started through the process layer sees of GDK_BACKEND ("" when unset).
std::string child_gdk_backend()
{
    asio::io_context io;
    process::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "printf %s \"${GDK_BACKEND-}\""};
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

TEST(DisplayEnvironmentTest, GtkRunsOnX11AndChildrenKeepTheUsersEnvironment)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    struct Row {
        const char* name;
        const char* users;  // the user's GDK_BACKEND, or none
    };
    for (const Row& row : {Row{"the user set none", nullptr}, Row{"the user chose x11", "x11"}}) {
        SCOPED_TRACE(row.name);
        if (row.users)
            ::setenv("GDK_BACKEND", row.users, 1);
        else
            ::unsetenv("GDK_BACKEND");
        ASSERT_TRUE(platform::init_display());
        EXPECT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default()));
        EXPECT_EQ(child_gdk_backend(), row.users ? row.users : "");
    }
    ::unsetenv("GDK_BACKEND");
}

}  // namespace
}  // namespace kavra::test
