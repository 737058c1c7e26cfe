#pragma once

// logind's manager on a private system bus for the sleep inhibitor's tests, and a record of the
// calls such stand-ins receive.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake_bus_service.hpp"

namespace kavra::test {

// Records each call as a line of text and wakes waiters.
class CallLog {
public:
    void add(std::string call)
    {
        {
            std::lock_guard held(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }
    std::vector<std::string> calls()
    {
        std::lock_guard held(mutex_);
        return calls_;
    }
    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// logind's manager on the system bus's twin: each Inhibit hands out the write end of a new
// pipe and keeps the read end, which reports the end of the lock once our copy is closed.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address)
        : service_(address, "org.freedesktop.login1", "/org/freedesktop/login1", xml,
                   [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                       on_call(method, parameters, invocation);
                   })
    {
    }
    ~FakeLogind()
    {
        for (int fd : read_ends_)
            ::close(fd);
    }
    bool ready() const { return service_.ready(); }
    CallLog log;

    // The read end of the `index`-th lock.
    int lock_end(std::size_t index)
    {
        std::lock_guard held(mutex_);
        return index < read_ends_.size() ? read_ends_[index] : -1;
    }

private:
    static constexpr const char* xml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
  </interface>
</node>)";

    void on_call(const std::string&, GVariant* parameters, GDBusMethodInvocation* invocation)
    {
        const gchar *what, *who, *why, *mode;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "pipe");
            return;
        }
        GUnixFDList* list = g_unix_fd_list_new();
        gint index = g_unix_fd_list_append(list, fds[1], nullptr);
        ::close(fds[1]);
        {
            std::lock_guard held(mutex_);
            read_ends_.push_back(fds[0]);
        }
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
        g_object_unref(list);
        log.add(std::string("Inhibit ") + what + " " + who + " " + why + " " + mode);
    }

    std::mutex mutex_;
    std::vector<int> read_ends_;
    FakeBusService service_;
};

// Whether the write end of the pipe behind `read_end` is closed everywhere, waiting at most
// `wait` for it.
inline bool closed(int read_end, std::chrono::milliseconds wait)
{
    pollfd entry{read_end, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) == 1 && (entry.revents & POLLHUP);
}

}  // namespace kavra::test
