// Whether desktop notifications stall the window loop: a GLib main loop on this thread ticks a
// 1 ms timer and notes the longest gap between ticks while 8 runtime threads show 200 toasts in
// all through `host::notify` and the real notifier, to a notification server on a private
// session bus that answers each Notify 200 ms late (a slow desktop). The peer is the same loop
// idle for the same time. Prints the longest stall of each and the ratio; aim: within 2x of idle.
// A smoke run shows 4 toasts.

#include <gio/gio.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "host/app.hpp"
#include "host/notify.hpp"
#include "app/windows.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "platform/fake_bus_service.hpp"
#include "platform/fake_portal.hpp"
#include "platform/notifier.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::notify_stall {

constexpr unsigned sender_threads = 8;
const int toasts = full_or_smoke(200, 4);
constexpr guint answer_delay_ms = 200;

// org.freedesktop.Notifications answering each Notify after a delay, several at a time.
class SlowNotificationServer {
public:
    explicit SlowNotificationServer(const std::string& address)
        : service_(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", test::notifications_xml,
                   [this](const std::string& method, GVariant*, GDBusMethodInvocation* invocation) {
                       on_call(method, invocation);
                   })
    {
    }
    bool ready() const { return service_.ready(); }
    int received() const { return received_.load(); }

private:
    void on_call(const std::string& method, GDBusMethodInvocation* invocation)
    {
        if (method == "GetCapabilities") {
            const gchar* caps[] = {"body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
            return;
        }
        ++received_;
        // The service thread's own context: the answers wait there while it takes more calls.
        GSource* later = g_timeout_source_new(answer_delay_ms);
        g_source_set_callback(
            later,
            [](gpointer data) -> gboolean {
                g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(data),
                                                      g_variant_new("(u)", 1u));
                return G_SOURCE_REMOVE;
            },
            invocation, nullptr);
        g_source_attach(later, g_main_context_get_thread_default());
        g_source_unref(later);
    }

    std::atomic<int> received_{0};
    test::FakeBusService service_;
};

class LoopThread final : public host::MainThread {
public:
    void post(std::function<void()> work) override
    {
        auto* held = new std::function<void()>(std::move(work));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
};

// The loop with its 1 ms ticker; `run` returns the longest gap between ticks in seconds.
class StallMeter {
public:
    StallMeter() : loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~StallMeter() { g_main_loop_unref(loop_); }

    void quit() { g_main_loop_quit(loop_); }

    // Runs the loop until `quit` (any thread) or until `limit` has passed.
    double run(std::chrono::milliseconds limit)
    {
        longest_ = 0;
        last_ = Clock::now();
        deadline_ = last_ + limit;
        guint ticker = g_timeout_add(1, tick, this);
        g_main_loop_run(loop_);
        g_source_remove(ticker);
        return longest_;
    }

private:
    static gboolean tick(gpointer data)
    {
        auto* self = static_cast<StallMeter*>(data);
        auto now = Clock::now();
        self->longest_ = std::max(self->longest_, std::chrono::duration<double>(now - self->last_).count());
        self->last_ = now;
        if (now >= self->deadline_)
            g_main_loop_quit(self->loop_);
        return G_SOURCE_CONTINUE;
    }

    GMainLoop* loop_;
    Clock::time_point last_;
    Clock::time_point deadline_;
    double longest_ = 0;
};

int run(int, char**)
{
    test::PrivateSessionBus bus;
    if (bus.address().empty()) {
        std::printf("no private session bus: dbus-daemon is needed\n");
        return 1;
    }
    SlowNotificationServer server(bus.address());
    if (!server.ready()) {
        std::printf("the notification server did not come up\n");
        return 1;
    }
    std::filesystem::path folder = kavra::bench::scratch_folder("kavra-bench-notify");

    Runtime runtime(Runtime::Threads{sender_threads, 2});
    auto main_thread = std::make_shared<LoopThread>();
    std::atomic<int> failed{0};
    {
        host::App app(runtime, main_thread);
        app.manage(std::make_shared<Settings>(folder / "settings.json"));
        host::DesktopFacilities facilities;
        facilities.notifier = platform::make_notifier();
        app.manage(std::make_shared<host::Desktop>(std::move(facilities)));

        StallMeter meter;
        std::atomic<int> left{toasts};
        auto start = Clock::now();
        for (int i = 0; i < toasts; ++i) {
            asio::post(runtime.executor(), [&, i] {
                auto shown = host::notify(app, "Ответ готов", "Чат " + std::to_string(i) + ": агент закончил работу");
                if (!shown)
                    ++failed;
                if (--left == 0)
                    main_thread->post([&] { meter.quit(); });
            });
        }
        double busy = meter.run(std::chrono::minutes(2));
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        double idle = meter.run(took);

        std::printf("%d toasts from %u runtime threads, each answered %u ms late: %lld ms, %d failed, %d received\n",
                    toasts, sender_threads, answer_delay_ms, static_cast<long long>(took.count()), failed.load(),
                    server.received());
        std::printf("longest main-loop stall while notifying: %.2f ms\n", busy * 1000);
        std::printf("longest main-loop stall idle for as long: %.2f ms\n", idle * 1000);
        std::printf("notifying / idle = %.2f (aim: at most 2)\n", busy / idle);
    }
    std::filesystem::remove_all(folder);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::notify_stall
