/*
 * Answers the front end's terminal calls by turning their arguments into operations on the shared
 * `Terminals` state. Each handler reads its arguments in turn and returns the first error before
 * it touches a terminal. Opening comes first: it plans the program to run, wires its output to the
 * call's channel and returns the id that the other calls must pass back.
 */
#include "workspace/terminal/terminal_commands.hpp"

#include "core/home_dir.hpp"
#include "host/app.hpp"
#include "host/dispatcher.hpp"
#include "workspace/ssh_tools.hpp"
#include "workspace/terminal/terminal_launch.hpp"
#include "workspace/terminals.hpp"

namespace kavra::workspace {

namespace {

using host::Call;

// Reports a bad `cols` before looking at `rows`; opening and resizing share it, so both take sizes
// in the same 16-bit form.
Result<platform::PtySize> terminal_size_args(const Call& call)
{
    auto cols = call.arg<std::uint16_t>("cols");
    if (!cols)
        return cols.error();
    auto rows = call.arg<std::uint16_t>("rows");
    if (!rows)
        return rows.error();
    return platform::PtySize{*cols, *rows};
}

// Returns a copy, so the plan does not depend on the state object. Without a registered `Ssh`, the
// folders are searched again on each call and no control folder is set, so a remote terminal then
// connects on its own.
RemoteTools terminal_tools(const Call& call)
{
    if (auto ssh = call.app().try_state<Ssh>())
        return ssh->tools();
    return locate_remote_tools();
}

Result<Json> term_open(Call& call)
{
    auto cwd = call.optional_arg<std::string>("cwd");
    if (!cwd)
        return cwd.error();
    auto size = terminal_size_args(call);
    if (!size)
        return size.error();
    auto channel = call.channel("onEvent");
    if (!channel)
        return channel.error();
    const TerminalLaunch launch = plan_terminal(*cwd, user_home_dir(), terminal_tools(call));
    // The channel's messages wait in the main thread's queue; the reader follows them there.
    host::MainThread& main_thread = call.app().main_thread();
    // The channel is copied into the sink because output goes on after this call has returned. The
    // main thread is held by reference, so it must outlive every use of the second callback.
    auto opened = call.app().state<Terminals>().open(
        launch, *size, [channel = *channel](const std::string& text) { return channel.send_text(text); },
        [&main_thread](std::function<void()> work) { main_thread.post(std::move(work)); });
    if (!opened)
        return opened.error();
    // Reports the folder actually planned, which may differ from the request: a local `cwd` that
    // does not exist comes back as the home folder. The ordered object keeps the keys in the order
    // they are set here.
    OrderedJson info;
    info["id"] = opened->id;
    info["shell"] = opened->shell;
    info["cwd"] = opened->cwd;
    return host::ordered_result(info);
}

Result<Json> term_write(Call& call)
{
    auto id = call.arg<std::uint32_t>("id");
    if (!id)
        return id.error();
    auto data = call.arg<std::string>("data");
    if (!data)
        return data.error();
    if (auto written = call.app().state<Terminals>().write(*id, *data); !written)
        return written.error();
    return Json(nullptr);
}

Result<Json> term_resize(Call& call)
{
    auto id = call.arg<std::uint32_t>("id");
    if (!id)
        return id.error();
    auto size = terminal_size_args(call);
    if (!size)
        return size.error();
    if (auto resized = call.app().state<Terminals>().resize(*id, *size); !resized)
        return resized.error();
    return Json(nullptr);
}

// Tells the terminal how much output the page has dealt with, which lets paused output resume.
// `TerminalLink` counts the size of the decoded text in bytes, not characters or the length of the
// JSON message, so a two-byte character must be acknowledged as 2.
Result<Json> term_ack(Call& call)
{
    auto id = call.arg<std::uint32_t>("id");
    if (!id)
        return id.error();
    auto bytes = call.arg<std::uint64_t>("bytes");
    if (!bytes)
        return bytes.error();
    if (auto acknowledged = call.app().state<Terminals>().acknowledge(*id, *bytes); !acknowledged)
        return acknowledged.error();
    return Json(nullptr);
}

Result<Json> term_close(Call& call)
{
    auto id = call.arg<std::uint32_t>("id");
    if (!id)
        return id.error();
    // No result is checked here, so once the id has been read the caller gets null whichever
    // terminal it names.
    call.app().state<Terminals>().close(*id);
    return Json(nullptr);
}

}  // namespace

void register_terminal_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_sync("term_open", term_open);
    dispatcher.add_sync("term_write", term_write);
    dispatcher.add_sync("term_resize", term_resize);
    dispatcher.add_sync("term_close", term_close);
    dispatcher.add_sync("term_ack", term_ack);
}

}  // namespace kavra::workspace
