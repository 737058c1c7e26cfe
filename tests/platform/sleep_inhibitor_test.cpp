/*
 * Checks how the computer is kept awake while runs are active, with private D-Bus buses in place
 * of the desktop's own. The tests set up the buses first, then whatever is to answer or capture,
 * and last a host::Power around a sleep inhibitor. Runs are started and ended through that object,
 * and the effect is observed from outside: in a fake's call log, at the other end of a lock
 * descriptor, or on standard error. Requests may arrive after the call that caused them has
 * returned, so a test waits for a log entry or a line before comparing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/power.hpp"
#include "platform/fake_bus_service.hpp"
#include "platform/fake_logind.hpp"
#include "platform/fake_portal.hpp"
#include "platform/keep_awake.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

using namespace std::chrono_literals;

// The session's screen saver inhibitor.
class FakeScreenSaver {
public:
    explicit FakeScreenSaver(const std::string& address)
        : service_(address, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", xml,
                   [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                       if (method == "Inhibit") {
                           const gchar *who, *why;
                           g_variant_get(parameters, "(&s&s)", &who, &why);
                           // Inhibit answers with cookie 42 for any caller, so the matching
                           // release must show up in the log as "UnInhibit 42".
                           g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
                           log.add(std::string("Inhibit ") + who + " " + why);
                       } else {
                           guint32 cookie = 0;
                           g_variant_get(parameters, "(u)", &cookie);
                           g_dbus_method_invocation_return_value(invocation, nullptr);
                           log.add("UnInhibit " + std::to_string(cookie));
                       }
                   })
    {
    }
    bool ready() const { return service_.ready(); }
    // Declared before service_, so it exists before the handler can run and is destroyed after the
    // service; the handler writes to it.
    CallLog log;

private:
    // The argument types must agree with the format strings in the handler: two strings in and a u
    // out for Inhibit, a u in for UnInhibit.
    static constexpr const char* xml = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

    FakeBusService service_;
};

// Both buses of the desktop, private to the test, with nothing on them yet.
struct Buses {
    PrivateSystemBus system;
    PrivateSessionBus session;
};

void start_run(host::Power& power, bool keep_awake)
{
    auto held = power.lock();
    power.run_started(keep_awake, held);
}

void end_run(host::Power& power)
{
    auto held = power.lock();
    power.run_ended(held);
}

TEST(SleepInhibitorTest, TwoRunsTakeOneLogindLockThatOutlivesTheFirst)
{
    Buses buses;
    FakeLogind logind(buses.system.address());
    ASSERT_TRUE(logind.ready());
    host::Power power(platform::make_sleep_inhibitor(2000ms));

    start_run(power, true);
    start_run(power, true);
    ASSERT_TRUE(logind.log.wait_for(1));
    EXPECT_EQ(logind.log.calls(), std::vector<std::string>{"Inhibit sleep:idle Кавра агент работает block"});
    int lock = logind.lock_end(0);
    ASSERT_GE(lock, 0);

    end_run(power);
    // A zero wait looks at the present state, while the check after the last run gives the release
    // up to ten seconds.
    EXPECT_FALSE(closed(lock, 0ms)) << "one run still goes on";
    end_run(power);
    EXPECT_TRUE(closed(lock, 10s));
    // Still one entry at the end: neither the second start nor the two ends led to another
    // Inhibit.
    EXPECT_EQ(logind.log.calls().size(), 1u);
}

TEST(SleepInhibitorTest, SwitchingDuringARunTakesAndDropsTheLock)
{
    Buses buses;
    FakeLogind logind(buses.system.address());
    ASSERT_TRUE(logind.ready());
    host::Power power(platform::make_sleep_inhibitor(2000ms));

    // The run starts without keep-awake, so the first Inhibit in the log comes from the switch in
    // round 0.
    start_run(power, false);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            auto held = power.lock();
            power.set_awake(true, held);
        }
        // The log keeps growing over the rounds: round 0 waits for one call and looks at lock 0,
        // round 1 waits for two and looks at lock 1.
        ASSERT_TRUE(logind.log.wait_for(static_cast<std::size_t>(round + 1)));
        int lock = logind.lock_end(static_cast<std::size_t>(round));
        ASSERT_GE(lock, 0);
        {
            auto held = power.lock();
            power.set_awake(false, held);
        }
        EXPECT_TRUE(closed(lock, 10s));
    }
}

TEST(SleepInhibitorTest, WithoutLogindTheScreenSaverIsInhibited)
{
    Buses buses;
    FakeScreenSaver screen_saver(buses.session.address());
    ASSERT_TRUE(screen_saver.ready());
    {
        // The inner scope destroys the inhibitor before the log is compared.
        host::Power power(platform::make_sleep_inhibitor(2000ms));
        start_run(power, true);
        ASSERT_TRUE(screen_saver.log.wait_for(1));
        end_run(power);
        ASSERT_TRUE(screen_saver.log.wait_for(2));
    }
    EXPECT_EQ(screen_saver.log.calls(), (std::vector<std::string>{"Inhibit Кавра агент работает", "UnInhibit 42"}));
}

// Standard error goes to a file while it lives.
class StderrCapture {
public:
    StderrCapture() : path_(dir_.path() / "stderr.txt")
    {
        // Flushed first, so text buffered earlier goes to the old standard error and not into the
        // file.
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Waits (bounded) until a whole line has been written.
    bool wait_for_line()
    {
        for (int round = 0; round < 1000; ++round) {
            std::ifstream in(path_);
            std::string line;
            // getline also succeeds on an unfinished last line but then sets eof, so this accepts
            // a line only once its line feed is there.
            if (std::getline(in, line) && !in.eof())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string text()
    {
        restore();
        std::ifstream in(path_);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    void restore()
    {
        // Both text() and the destructor come here; -1 marks the descriptor as already put back,
        // which makes the second call do nothing.
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    // Must stay above path_, which is initialised from it.
    TempDir dir_;
    std::filesystem::path path_;
    int saved_ = -1;
};

TEST(SleepInhibitorTest, WithNeitherServiceOneLineAndTheRunsGoOn)
{
    Buses buses;
    StderrCapture captured;
    {
        host::Power power(platform::make_sleep_inhibitor(2000ms));
        start_run(power, true);
        ASSERT_TRUE(captured.wait_for_line());
        // Started after the message is out, so a second message for this run would break the line
        // count below.
        start_run(power, true);
        end_run(power);
        end_run(power);
        auto held = power.lock();
        EXPECT_EQ(power.active_runs(held), 0u);
        EXPECT_FALSE(power.awake(held));
    }  // the holder has finished once the inhibitor is gone
    std::string text = captured.text();
    EXPECT_TRUE(text.starts_with("не удалось удержать компьютер от сна: ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace kavra::test
