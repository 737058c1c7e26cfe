/*
 * Forks a dbus-daemon on a temporary configuration, reads back the address it prints and puts that
 * address in an environment variable; destruction puts the old value back and stops the daemon.
 * The portal part connects to such an address, exports one settings object and then claims the
 * portal's bus name. Read calls are answered from a public field, which announce also updates
 * before it broadcasts the change. A bus has to be built before the portal that takes its address,
 * and has to outlive it.
 */
#pragma once

// A private bus (a dbus-daemon of the test's own, made the session bus through
// DBUS_SESSION_BUS_ADDRESS, or the system bus through DBUS_SYSTEM_BUS_ADDRESS, while it lives)
// and a stand-in desktop portal on it that answers the colour scheme, with or without the
// newer ReadOne, and announces changes.

#include <gio/gio.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace kavra::test {

class PrivateBus {
public:
    // `variable` names the bus this one stands in for while it lives.
    explicit PrivateBus(const char* variable) : variable_(variable)
    {
        // A bus with no services to start: nothing outlives it.
        char config_template[] = "/tmp/kavra-bus-XXXXXX";
        // mkstemp fills in the XXXXXX in place, so the template must be a writable array. The path
        // is stored only after success, so the destructor unlinks only a file created here.
        int config_fd = ::mkstemp(config_template);
        if (config_fd < 0)
            return;
        config_path_ = config_template;
        std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
)";
        bool written = ::write(config_fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
        ::close(config_fd);
        int pipe_fds[2];
        if (!written || ::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return;
        // Both argument strings are built before the fork, which leaves the child nothing but
        // fcntl, execv and _exit. With a write end of 7 the daemon gets --print-address=7, so the
        // number must stay the same across the exec.
        std::string fd_arg = "--print-address=" + std::to_string(pipe_fds[1]);
        std::string config_arg = "--config-file=" + config_path_;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::fcntl(pipe_fds[1], F_SETFD, 0);
            // --nofork keeps the daemon as the direct child, so pid_ is the process that the
            // destructor signals and reaps.
            const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", fd_arg.c_str(), nullptr};
            ::execv("/usr/bin/dbus-daemon", const_cast<char**>(argv));
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        char buffer[512];
        std::size_t got = 0;
        while (got < sizeof buffer - 1) {
            // The address may arrive in pieces, so reading goes on until a newline. The parent has
            // closed its own write end by now; if the child exits without printing, as after a
            // failed exec, read returns 0 instead of blocking forever.
            ssize_t n = ::read(pipe_fds[0], buffer + got, sizeof buffer - 1 - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            if (std::memchr(buffer, '\n', got))
                break;
        }
        ::close(pipe_fds[0]);
        address_.assign(buffer, got);
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r'))
            address_.pop_back();
        // The old value is copied because setenv may invalidate the pointer from getenv. An empty
        // optional means the variable was not set at all, and the destructor then unsets it.
        if (const char* old = std::getenv(variable_))
            old_address_ = old;
        ::setenv(variable_, address_.c_str(), 1);
    }
    ~PrivateBus()
    {
        if (old_address_)
            ::setenv(variable_, old_address_->c_str(), 1);
        else
            ::unsetenv(variable_);
        // The guard matters: kill with a pid of -1 would signal every process the user may signal.
        // waitpid leaves no zombie and returns only once the daemon is gone.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!config_path_.empty())
            ::unlink(config_path_.c_str());
    }
    // A copy would stop the same daemon and unlink the same file a second time.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; the derived classes pass string literals.
    const char* variable_;
    pid_t pid_ = -1;
    std::string config_path_;
    std::string address_;
    std::optional<std::string> old_address_;
};

// Affects only connections opened while it lives; one that is already open stays on its old bus.
class PrivateSessionBus : public PrivateBus {
public:
    PrivateSessionBus() : PrivateBus("DBUS_SESSION_BUS_ADDRESS") {}
};

// The system bus's twin, for system services such as logind.
class PrivateSystemBus : public PrivateBus {
public:
    PrivateSystemBus() : PrivateBus("DBUS_SYSTEM_BUS_ADDRESS") {}
};

// GDBus calls on_call in the main context that was the thread's default at construction, so that
// context must be iterated for reads to be answered. The value field has no lock: change it on
// that same thread.
class FakePortal {
public:
    explicit FakePortal(const std::string& address)
    {
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!bus_)
            return;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(settings_xml, nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // node can go.
        g_dbus_node_info_unref(node);
        // The name is claimed after the object is registered, so a client that sees the name finds
        // the object already there.
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        named_ = reply != nullptr;
        if (reply)
            g_variant_unref(reply);
    }
    ~FakePortal()
    {
        if (!bus_)
            return;
        // Unregistered before the connection closes, since the registration carries a raw pointer
        // to this object.
        if (object_)
            g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    bool ready() const { return bus_ && object_ && named_; }

    // org.freedesktop.appearance color-scheme: 0 none, 1 dark, 2 light.
    guint32 value = 0;
    // When false, ReadOne gets an unknown-method error, which lets a test drive a client's
    // fallback to Read.
    bool has_read_one = true;

    // Needs a live connection, so check ready() first. Any other namespace or key is still
    // broadcast but leaves the stored value alone, so later reads keep returning the old colour
    // scheme.
    void announce(const char* name_space, const char* key, guint32 new_value)
    {
        if (std::strcmp(name_space, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0)
            value = new_value;
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                      "SettingChanged", g_variant_new("(ssv)", name_space, key, g_variant_new_uint32(new_value)),
                                      nullptr);
        // Waits until the signal is written out to the bus, not until a client has handled it.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    static constexpr const char* settings_xml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data)
    {
        // The requested namespace and key are not looked at: each read returns the colour scheme.
        // With value 1, ReadOne answers one variant holding 1, and Read a variant holding a
        // variant holding 1.
        auto* portal = static_cast<FakePortal*>(data);
        if (std::strcmp(method, "ReadOne") == 0 && portal->has_read_one) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_uint32(portal->value)));
        } else if (std::strcmp(method, "Read") == 0) {
            // Older portals wrap the value in one variant more.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(portal->value))));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no %s", method);
        }
    }

    GDBusConnection* bus_ = nullptr;
    // Zero means registration failed, as GDBus never hands out 0 as an id.
    guint object_ = 0;
    bool named_ = false;
};

}  // namespace kavra::test
