// The one picture encoder every model-bound picture goes through, on the biggest screen it
// is likely to meet: `encode_jpeg` of a 3840×2160 RGBA frame (shrunk to 1280×720, quality
// 80, no chroma subsampling). The peer, in the same run, is ImageMagick doing the same job on
// the same frame handed over as PPM: `convert -filter Triangle -resize 1280x720 -quality 80
// -sampling-factor 1x1`. Both are timed by the wall clock, best of several rounds, taken in
// turn so a spell of load hits both alike. The real ImageMagick binary is called by its full
// path, so no wrapper on PATH adds to the peer's time. Aim: at most 1x.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "computer/encode_jpeg.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::encode_jpeg {

// A smoke run's frame still shrinks to 1280×720, but from a quarter of the pixels.
const std::uint32_t width = full_or_smoke(3840u, 1600u);
const std::uint32_t height = full_or_smoke(2160u, 900u);
const int rounds = full_or_smoke(10, 1);

// A frame with what screens have: flat panels, gradients and fine text-like detail, so the
// resampling and the entropy coder both do real work.
computer::Picture frame()
{
    computer::Picture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = 4;
    picture.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = picture.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            noise = noise * 1664525u + 1013904223u;
            if (x < width / 5) {  // a side panel
                p[0] = 40; p[1] = 44; p[2] = 52;
            } else if (y % 24 < 14 && (x / 3 + y / 2) % 7 < 3) {  // rows of glyph-like strokes
                p[0] = p[1] = p[2] = static_cast<std::uint8_t>(noise >> 24 & 0x3f);
            } else {  // a soft gradient
                p[0] = static_cast<std::uint8_t>(x * 255 / width);
                p[1] = static_cast<std::uint8_t>(y * 255 / height);
                p[2] = static_cast<std::uint8_t>(200 + (noise >> 28));
            }
            p[3] = 255;
        }
    return picture;
}

void write_ppm(const computer::Picture& picture, const std::filesystem::path& path)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
    std::string rgb;
    rgb.reserve(static_cast<std::size_t>(picture.width) * picture.height * 3);
    for (std::size_t i = 0; i < picture.pixels.size(); i += 4)
        rgb.append(reinterpret_cast<const char*>(picture.pixels.data() + i), 3);
    out.write(rgb.data(), static_cast<std::streamsize>(rgb.size()));
}

int run(int, char**)
{
    const auto picture = frame();
    const auto dir = bench::scratch_folder("kavra-bench-jpeg");
    const auto ppm = dir / "frame.ppm";
    const auto jpg = dir / "frame.jpg";
    write_ppm(picture, ppm);
    const std::string command = "/usr/bin/convert " + ppm.string()
                                + " -filter Triangle -resize 1280x720 -quality 80 -sampling-factor 1x1 " + jpg.string();

    double ours = 1e9;
    double theirs = 1e9;
    std::size_t our_bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = bench::Clock::now();
        const auto encoded = computer::encode_jpeg(picture);
        ours = std::min(ours, bench::seconds_since(start));
        if (!encoded || encoded->width != 1280 || encoded->height != 720) {
            std::fprintf(stderr, "encode_jpeg failed\n");
            return 1;
        }
        our_bytes = encoded->bytes.size();

        start = bench::Clock::now();
        bench::run_shell(command);
        theirs = std::min(theirs, bench::seconds_since(start));
    }
    std::error_code ec;
    const auto their_bytes = std::filesystem::file_size(jpg, ec);
    std::filesystem::remove_all(dir);
    if (ec) {
        std::fprintf(stderr, "convert wrote nothing\n");
        return 1;
    }
    std::printf("encode_jpeg: %ux%u RGBA to 1280x720\n", width, height);
    std::printf("  ours: %.1f ms, %zu bytes\n", ours * 1e3, our_bytes);
    std::printf("  ImageMagick convert (from PPM): %.1f ms, %ju bytes\n", theirs * 1e3, static_cast<std::uintmax_t>(their_bytes));
    std::printf("  ratio_vs_imagemagick = %.2fx (aim <= 1x)\n", ours / theirs);
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::encode_jpeg
