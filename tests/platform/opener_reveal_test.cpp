#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_bus_service.hpp"
#include "platform/fake_portal.hpp"
#include "platform/opener.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

constexpr const char* file_manager_xml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startupId" direction="in"/>
    </method>
  </interface>
</node>)";

// The file manager's FileManager1 service on a private session bus, recording what it is
// asked to show.
TEST(OpenerReveal, AsksTheFileManagerToSelectTheFile)
{
    PrivateSessionBus bus;
    std::mutex mutex;
    std::vector<std::string> shown;
    FakeBusService file_manager(bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                file_manager_xml,
                                [&](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                                    if (method == "ShowItems") {
                                        GVariantIter* uris = nullptr;
                                        const gchar* startup = nullptr;
                                        g_variant_get(parameters, "(as&s)", &uris, &startup);
                                        const gchar* uri = nullptr;
                                        std::lock_guard held(mutex);
                                        while (g_variant_iter_next(uris, "&s", &uri))
                                            shown.emplace_back(uri);
                                        g_variant_iter_free(uris);
                                    }
                                    g_dbus_method_invocation_return_value(invocation, nullptr);
                                });
    ASSERT_TRUE(file_manager.ready());

    auto opener = platform::make_opener();
    auto revealed = opener->reveal("/tmp/a folder/ж.txt");
    ASSERT_TRUE(revealed) << revealed.error().message;
    std::lock_guard held(mutex);
    EXPECT_EQ(shown, std::vector<std::string>{"file:///tmp/a%20folder/%D0%B6.txt"});
}

// A session bus that takes connections and never says a word: the kernel completes each
// connection on the listening socket, and nobody ever reads or answers the handshake.
class SilentSessionBus {
public:
    SilentSessionBus()
    {
        path_ = dir_.path() / "bus";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
              && ::listen(fd_, 16) == 0;
        env_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path_.string());
    }
    ~SilentSessionBus()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool ok_ = false;
    std::optional<ScopedEnv> env_;
};

// How one reveal on a thread of its own ended; shared, so a reveal that never returns (the
// fault this guards against) leaves the test free to fail instead of hanging it.
struct RevealRun {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<void>> result;
};

TEST(OpenerReveal, ASilentSessionBusEndsInTheLimitWithAClearError)
{
    SilentSessionBus bus;
    ASSERT_TRUE(bus.ok());
    // No desktop files at all: the parent folder has no program to open it either.
    TempDir no_apps;
    ScopedEnv data_home("XDG_DATA_HOME", no_apps.path().string());
    ScopedEnv data_dirs("XDG_DATA_DIRS", no_apps.path().string());
    ScopedEnv config_home("XDG_CONFIG_HOME", no_apps.path().string());
    ScopedEnv config_dirs("XDG_CONFIG_DIRS", no_apps.path().string());
    TempDir folder;
    const std::string file = (folder.path() / "a.txt").string();

    auto run = std::make_shared<RevealRun>();
    std::thread([run, file] {
        auto opener = platform::make_opener();
        auto revealed = opener->reveal(file);
        std::lock_guard held(run->mutex);
        run->result.emplace(std::move(revealed));
        run->changed.notify_all();
    }).detach();
    std::unique_lock held(run->mutex);
    // The limit is two seconds for the file manager and two for the folder; this bound only
    // keeps a hung reveal from hanging the test.
    ASSERT_TRUE(run->changed.wait_for(held, std::chrono::seconds(30), [&] { return run->result.has_value(); }))
        << "the reveal waits for a bus that never answers";
    ASSERT_FALSE(*run->result);
    EXPECT_EQ(run->result->error().message, "Не удалось показать файл в папке: файловый менеджер не ответил");
}

}  // namespace
}  // namespace kavra::test
