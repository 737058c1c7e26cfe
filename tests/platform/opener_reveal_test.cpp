#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/fake_bus_service.hpp"
#include "platform/fake_portal.hpp"
#include "platform/opener.hpp"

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

}  // namespace
}  // namespace kavra::test
