// A Computer screenshot as the model gets it: capture of the X11 screen through the real
// back end, `encode_jpeg` down to the model's size and storing it as the chat attachment
// "screen.jpg", through the desktop service a run uses. The peer, in the same run, is
// ImageMagick doing the same with the same screen: `import -window root -resize 1280x800
// -quality 80 jpg:-` into /dev/null. Run it under Xvfb with a 2560×1600 screen, the size the
// aim is set for (it prints the size it saw). The screen shows a detailed picture set as the
// root window's background, so neither side encodes a flat screen. Both are timed by the wall
// clock, best of several rounds taken in turn. The real ImageMagick binaries are called by
// their full paths, so no wrapper on PATH adds to the peer's time. Aim: at most 1x. A smoke run
// takes one round.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/tools/computer/desktop_control.hpp"
#include "browser/browser_test_support.hpp"
#include "chats/attachments.hpp"
#include "core/runtime.hpp"
#include "platform/desktop_input.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::screen_capture {

const int rounds = full_or_smoke(10, 1);

// A picture with what screens have: flat panels, gradients and fine text-like detail.
void write_backdrop(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height)
{
    std::string rgb(static_cast<std::size_t>(width) * height * 3, '\0');
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            char* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
            noise = noise * 1664525u + 1013904223u;
            if (x < width / 5) {
                p[0] = 40; p[1] = 44; p[2] = 52;
            } else if (y % 24 < 14 && (x / 3 + y / 2) % 7 < 3) {
                p[0] = p[1] = p[2] = static_cast<char>(noise >> 24 & 0x3f);
            } else {
                p[0] = static_cast<char>(x * 255 / width);
                p[1] = static_cast<char>(y * 255 / height);
                p[2] = static_cast<char>(200 + (noise >> 28));
            }
        }
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    out.write(rgb.data(), static_cast<std::streamsize>(rgb.size()));
}

struct Stored {
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t bytes = 0;
};

boost::asio::awaitable<Stored> shot_and_store(agent::DesktopControl& control, std::filesystem::path attachments)
{
    auto captured = co_await control.capture();
    if (!captured) {
        std::fprintf(stderr, "capture: %s\n", captured.error().message.c_str());
        co_return Stored{};
    }
    auto stored = chats::save_attachment_checked(attachments, "screen.jpg", "image/jpeg", captured->jpeg);
    if (!stored) {
        std::fprintf(stderr, "attachment: %s\n", stored.error().message.c_str());
        co_return Stored{};
    }
    co_return Stored{true, captured->width, captured->height, captured->jpeg.size()};
}

int run(int, char**)
{
    auto backend = platform::make_desktop_backend();
    auto session = backend->open();
    if (!backend->supported() || !session) {
        std::fprintf(stderr, "no X11 display with XTEST: run under xvfb-run\n");
        return 1;
    }
    const auto screen = (*session)->screen();
    // This session stays open, unused, for the whole run: when its last client leaves, the
    // X server under xvfb-run starts afresh and the backdrop is gone, leaving a black screen.

    const auto dir = bench::scratch_folder("kavra-bench-screen");
    const auto backdrop = dir / "backdrop.ppm";
    write_backdrop(backdrop, screen.width, screen.height);
    bench::run_shell("timeout 10 /usr/bin/display -window root " + backdrop.string() + " 2>/dev/null");

    Runtime runtime(Runtime::Threads{2, 2});
    auto service = agent::make_desktop_service(backend, runtime, Timing{});
    auto control = service->make_control();
    if (!control) {
        std::fprintf(stderr, "the desktop service offers no control here\n");
        return 1;
    }
    const std::string peer = "/usr/bin/import -window root -resize 1280x800 -quality 80 jpg:- > /dev/null";

    double ours = 1e9;
    double theirs = 1e9;
    Stored last;
    for (int i = 0; i < rounds; ++i) {
        const auto attachments = dir / ("attachments" + std::to_string(i));
        auto start = bench::Clock::now();
        last = test::run_task(runtime, shot_and_store(*control, attachments));
        ours = std::min(ours, bench::seconds_since(start));
        if (!last.ok)
            return 1;

        start = bench::Clock::now();
        bench::run_shell(peer);
        theirs = std::min(theirs, bench::seconds_since(start));
    }
    std::filesystem::remove_all(dir);
    std::printf("screen_capture: %ux%u screen to %ux%u, %zu bytes of JPEG\n", screen.width, screen.height, last.width,
                last.height, last.bytes);
    std::printf("  ours (capture, encode_jpeg, attachment): %.1f ms\n", ours * 1e3);
    std::printf("  import -window root -resize 1280x800: %.1f ms\n", theirs * 1e3);
    std::printf("  ratio_vs_imagemagick_import = %.2fx (aim <= 1x)\n", ours / theirs);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::screen_capture
