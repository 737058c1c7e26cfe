// The command bridge in a real web view, with a test host in place of the program: calls,
// rejections, channel order, raw bodies and events with hostile text. Needs a display (run
// under xvfb-run); skipped without one.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/js_literal.hpp"
#include "core/json.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

// Runs a scripted page against a scripted host and judges the result from one final report. The
// page awaits each exchange in turn, gathers what it saw in a single object and sends it with the
// "report" command. The host's `call` answers by command name, keeps that object and quits the
// shell, which ends the window loop the test is blocked in. Only then does the test compare the
// report with the expected values. A step that throws still reports, with `error` set, while a
// step that never resolves leaves no report.
constexpr const char* test_page = R"HTML(<!doctype html><html><body><script>
(async () => {
  const k = window.__KAVRA__;
  const out = { label: k.window.label };
  try {
    out.sync = await k.invoke("echo", { a: 1, text: "привет" });
    try { await k.invoke("fail", {}); } catch (e) { out.rejected = e; }
    const channel = new k.Channel();
    const got = [];
    const afterClose = new Promise((resolve) => k.listen("after_close", resolve));
    const all = new Promise((resolve) => {
      channel.onmessage = (m) => { got.push(m); if (got.length === 1000) resolve(); };
    });
    await k.invoke("stream", { onEvent: channel });
    await all;
    out.ordered = got.every((m, i) => m === i);
    await afterClose;
    out.afterClose = got.length;
    const bytes = new Uint8Array(50 * 1024 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = i % 251;
    out.raw = await k.invoke("raw", bytes, { headers: { "x-name": encodeURIComponent("файл.bin") } });
    const event = new Promise((resolve) => k.listen("tricky", resolve));
    await k.invoke("emit_tricky", {});
    out.tricky = await event;
    const frameSource = "<script>const shim = typeof window.__KAVRA__;" +
      "fetch('kavra-ipc://localhost/probe', { method: 'POST', body: '{}' })" +
      ".then((r) => parent.postMessage({ shim, call: r.status }, '*'))" +
      ".catch(() => parent.postMessage({ shim, call: 'blocked' }, '*'));<\/script>";
    const fromFrame = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data)));
    const frame = document.createElement("iframe");
    frame.src = "data:text/html," + encodeURIComponent(frameSource);
    document.body.appendChild(frame);
    out.frame = await fromFrame;
  } catch (e) {
    out.error = String(e);
  }
  await k.invoke("report", out);
})();
</script></body></html>)HTML";

class TestHost final : public platform::WebHost {
public:
    platform::SchemeAnswer serve_page(std::string_view) override
    {
        return platform::SchemeAnswer{200,
                                      {{"Content-Type", "text/html; charset=utf-8"},
                                       {"Access-Control-Allow-Origin", "kavra-app://localhost"}},
                                      test_page,
                                      {},
                                      0};
    }
    platform::SchemeAnswer serve_attachment(std::string_view, std::optional<std::string>) override
    {
        return platform::SchemeAnswer{403, {{"Content-Type", "text/plain"}}, "нет", {}, 0};
    }
    // Each request is recorded before it is answered, so refused and unknown commands also count
    // in the checks made after the loop.
    void call(platform::BridgeRequest request) override
    {
        windows.push_back(request.window);
        commands.push_back(request.command);
        // Handled before the JSON parsing below, because this body is plain bytes.
        if (request.command == "raw") {
            bool intact = true;
            // The page fills byte i with i % 251, so byte 250 is 250 and byte 251 is 0 again. As
            // 251 does not divide a power of two, a lost 65536-byte block would shift the pattern
            // by 25 and show up here. An empty body would pass this loop, which is why the size is
            // reported too.
            for (std::size_t i = 0; i < request.body.size() && intact; ++i)
                intact = static_cast<unsigned char>(request.body[i]) == i % 251;
            request.reply->resolve(Json{{"size", request.body.size()},
                                        {"intact", intact},
                                        {"name", request.headers["x-name"]}});
            return;
        }
        auto args = parse_json(request.body);
        // A body that does not parse becomes null instead of ending the call.
        Json value = args ? *args : Json(nullptr);
        if (request.command == "echo") {
            request.reply->resolve(value);
        } else if (request.command == "fail") {
            request.reply->reject("ошибка проверки");
        } else if (request.command == "stream") {
            std::string id = value["onEvent"]["__channel"];
            auto page = request.page;
            auto reply = request.reply;
            // The thread takes its own copies of the page, reply and id, since `request` ends with
            // this call while the messages are still being sent.
            std::thread([this, page, reply, id] {
                reply->resolve(Json(nullptr));
                for (int i = 0; i < 1000; ++i)
                    page->send(id, Json(i));
                // Once closed, the page has let the channel go: a late message finds no handler.
                page->close(id);
                // The page counts its messages only after "after_close", which is emitted after
                // this send. Had this one been delivered, the count could be 1001 instead of 1000.
                page->send(id, Json(1000));
                shell->emit("after_close", Json(nullptr));
            }).detach();
        } else if (request.command == "emit_tricky") {
            // Characters that can break a script literal: a quote, a backslash, a closing script
            // tag, U+2028 and U+2029. The last byte, 0xFF, is not valid UTF-8.
            shell->emit("tricky", Json(std::string("\"\\</script>\xE2\x80\xA8\xE2\x80\xA9\xFF")));
            request.reply->resolve(Json(nullptr));
        } else if (request.command == "report") {
            // Stored before `quit`, because the test reads it as soon as the loop ends.
            report = value;
            request.reply->resolve(Json(nullptr));
            shell->quit();
        } else {
            request.reply->reject("нет такой команды");
        }
    }
    bool allow_main_frame(std::string_view uri) override
    {
        return uri.starts_with("kavra-app:") || uri.starts_with("data:");
    }
    // The page waits for a message from its data: iframe before it reports, so that frame has to
    // load.
    bool allow_frame(std::string_view) override { return true; }
    void new_window(std::string_view) override {}
    bool download(std::string_view, std::string_view) override { return false; }

    platform::DesktopShell* shell = nullptr;
    // Stays null until the page reports, which the test's `is_object` check relies on.
    Json report;
    std::vector<std::string> windows;
    std::vector<std::string> commands;
};

TEST(BridgeTest, CallsChannelsRawBodiesAndEventsArriveIntact)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    ASSERT_TRUE(platform::init_display());
    TempDir data;
    auto host = std::make_shared<TestHost>();
    auto shell = platform::make_desktop_shell(host, live_shell_settings(data.path()));
    ASSERT_TRUE(shell);
    // The shell is built from the host, so the host can get its pointer back only now, before any
    // page can call it.
    host->shell = shell->get();

    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "test.html";
    spec.title = "test";
    auto window = (*shell)->create(spec, {});
    ASSERT_TRUE(window);
    (*window)->show();

    run_bounded(**shell);

    const Json& report = host->report;
    ASSERT_TRUE(report.is_object()) << "the page never reported";
    EXPECT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["label"], "main");
    // The outer parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(report["sync"], (Json{{"a", 1}, {"text", "привет"}}));
    EXPECT_EQ(report["rejected"], "ошибка проверки");
    EXPECT_EQ(report["ordered"], true);
    EXPECT_EQ(report["afterClose"], 1000);
    // 50 * 1024 * 1024 is 52428800 bytes. The name is expected still percent-encoded, as the page
    // sent it, since the host echoes the header without decoding it.
    EXPECT_EQ(report["raw"], (Json{{"size", 50 * 1024 * 1024},
                                   {"intact", true},
                                   {"name", "%D1%84%D0%B0%D0%B9%D0%BB.bin"}}));
    // The invalid 0xFF is expected back as U+FFFD (EF BF BD), with everything before it unchanged.
    EXPECT_EQ(report["tricky"], Json(std::string("\"\\</script>\xE2\x80\xA8\xE2\x80\xA9\xEF\xBF\xBD")));
    for (const auto& label : host->windows)
        EXPECT_EQ(label, "main");
    // A frame of another origin (here an opaque one) gets no shim and its calls never arrive.
    EXPECT_EQ(report["frame"]["shim"], "undefined");
    // Either outcome passes: a failed fetch, reported as "blocked", or an answer with a status
    // other than 200.
    EXPECT_NE(report["frame"]["call"], 200);
    EXPECT_EQ(std::count(host->commands.begin(), host->commands.end(), "probe"), 0);
}

}  // namespace
}  // namespace kavra::test
