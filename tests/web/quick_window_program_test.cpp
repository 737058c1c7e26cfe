// What the quick window costs and how it looks in the real program on a display without a
// compositor (Xvfb under openbox): its page runs in the main window's web process, and its card
// fills the window square instead of leaving black corners where a composited screen would show
// the desktop through.

#include "web/web_driver.hpp"

#include <dirent.h>

#include <cctype>
#include <fstream>
#include <map>

namespace kavra::test {
namespace {
// Named apart: the folder's tests are built as one unit, and their helpers share its namespace.
namespace quick_card {

constexpr const char* quick_title = "Быстрый вопрос — Кавра";

std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

std::string shown_window(pid_t pid, const std::string& title)
{
    for (const auto& id : visible_windows(pid)) {
        if (trimmed(command_output("xdotool getwindowname " + id + " 2>/dev/null")) == title)
            return id;
    }
    return {};
}

// WebKit's web processes among the descendants of `root` (their command name, cut to 15
// characters by the kernel).
int web_processes(pid_t root)
{
    std::map<pid_t, pid_t> parent_of;
    std::map<pid_t, std::string> name_of;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return -1;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(in, line);
        auto open = line.find('(');
        auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        parent_of[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
        name_of[static_cast<pid_t>(pid)] = line.substr(open + 1, close - open - 1);
    }
    ::closedir(proc);
    int count = 0;
    for (const auto& [pid, name] : name_of) {
        if (!name.starts_with("WebKitWebProces"))
            continue;
        for (pid_t up = parent_of[pid]; up > 1; up = parent_of[up]) {
            if (up == root) {
                ++count;
                break;
            }
        }
    }
    return count;
}

// The colour of one pixel of a window, "#RRGGBB".
std::string pixel_of(const std::string& id, int x, int y)
{
    std::string out = command_output("import -silent -window " + id + " png:- 2>/dev/null | convert - -crop 1x1+"
                                     + std::to_string(x) + "+" + std::to_string(y) + " +repage -depth 8 txt:- 2>/dev/null");
    // The first line is the format's own header; the pixel's line names its colour after a '#'.
    auto line = out.find('\n');
    auto hash = line == std::string::npos ? line : out.find('#', line);
    return hash == std::string::npos ? std::string() : out.substr(hash, 7);
}

// How many colours a window's picture holds: a page not drawn yet leaves it one plain colour.
long colours_of(const std::string& id)
{
    std::string out = command_output("import -silent -window " + id + " -format %k info:- 2>/dev/null");
    return out.empty() || !std::isdigit(static_cast<unsigned char>(out[0])) ? 0 : std::stol(out);
}

// openbox on a configuration of its own that binds no keys, so Alt+Space is the program's.
class QuickCardProgramTest : public WebProgramTest {
public:
    static void SetUpTestSuite()
    {
        if (!has_display())
            return;
        config_ = std::make_unique<TempDir>();
        const auto rc = config_->path() / "rc.xml";
        write_file(rc, openbox_keyless_config);
        start_window_manager(rc.string());
    }

    static void TearDownTestSuite()
    {
        WebProgramTest::TearDownTestSuite();
        config_.reset();
    }

private:
    static inline std::unique_ptr<TempDir> config_;
};

TEST_F(QuickCardProgramTest, QuickWindowSharesTheWebProcessAndDrawsSquareWithoutACompositor)
{
    seed({{"settings_set", Json{{"patch", Json{{"theme", "light"}}}}}});
    start();
    wait_for_page("light");
    const pid_t pid = program().pid();
    EXPECT_EQ(web_processes(pid), 1);

    const auto pressed = std::chrono::steady_clock::now();
    key("alt+space");
    std::string quick;
    ASSERT_TRUE(eventually([&] { return !(quick = shown_window(pid, quick_title)).empty(); })) << log();
    ASSERT_TRUE(eventually([&] { return colours_of(quick) > 8; })) << log();
    // How long the first open takes to show a drawn card, for the record (a loaded machine
    // makes it vary too much to hold it to a figure).
    RecordProperty("first_open_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - pressed).count()));
    wait_for_still_screen();
    screenshot("quick-card-opaque-light");
    EXPECT_EQ(web_processes(pid), 1) << "the quick page started a web process of its own";
    // Every corner, just inside the card's border, shows the card's own background (the light
    // theme's page colour), not black.
    auto [width, height] = window_size_of(quick);
    for (auto [x, y] : {std::pair{3, 3}, std::pair{width - 4, 3}, std::pair{3, height - 4}, std::pair{width - 4, height - 4}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        EXPECT_EQ(pixel_of(quick, x, y), "#FFFFFF") << pixel_of(quick, width / 2, 3) << " in the card's top row";
    }
    EXPECT_EQ(program().stop(), 0) << log();
}

}  // namespace quick_card
}  // namespace
}  // namespace kavra::test
