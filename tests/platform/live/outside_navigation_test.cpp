// A page of a window navigating its main frame to an address that may not load there: the host
// is asked as the load starts, not when the other host answers, so an address whose host never
// answers is handed outside all the same. A sub-frame's load never counts as the main frame's.
// Needs a display (run under xvfb-run); skipped without one.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/desktop_shell.hpp"
#include "platform/live/live_support.hpp"
#include "support/temp_dir.hpp"

namespace kavra::test {
namespace {

// A loopback port that nothing listens on: a connection to it is refused at once.
int closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Records every address asked about as a main frame; an http address ends the loop.
class OutsideHost final : public OnePageHost {
public:
    using OnePageHost::OnePageHost;
    bool allow_main_frame(std::string_view uri) override
    {
        if (!uri.starts_with("http"))
            return OnePageHost::allow_main_frame(uri);
        asked.emplace_back(uri);
        if (shell)
            shell->quit();
        return false;
    }

    std::vector<std::string> asked;
};

TEST(OutsideNavigationTest, AnUnreachableAddressIsJudgedWhenItsLoadStarts)
{
    if (!has_display())
        GTEST_SKIP() << "no display: run under xvfb-run";
    ASSERT_TRUE(platform::init_display());
    const int port = closed_port();
    ASSERT_NE(port, 0);
    const std::string away = "http://127.0.0.1:" + std::to_string(port);

    TempDir data;
    auto host = std::make_shared<OutsideHost>(
        "<!doctype html><html><body><iframe src=\"" + away + "/frame\"></iframe><script>"
        "window.addEventListener('load', () => { location.href = '" + away + "/away'; });"
        "</script></body></html>");
    auto made = platform::make_desktop_shell(host, live_shell_settings(data.path()));
    ASSERT_TRUE(made);
    auto shell = *made;
    host->shell = shell.get();
    platform::WindowSpec spec;
    spec.label = "main";
    spec.title = "outside";
    spec.page = "index.html";
    auto window = shell->create(spec, {});
    ASSERT_TRUE(window);
    (*window)->show();

    run_bounded(*shell, std::chrono::seconds(60));

    EXPECT_EQ(host->asked, std::vector<std::string>{away + "/away"});
}

}  // namespace
}  // namespace kavra::test
