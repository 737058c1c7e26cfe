#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

// The one routine through which every picture sent to a model passes: shrink to fit
// 1280×800, then JPEG.
namespace kavra::computer {

// A decoded picture: 8 bits per channel, rows top to bottom without padding. `channels` is
// 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA).
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned channels = 4;
    std::vector<std::uint8_t> pixels;
};

struct JpegPicture {
    std::string bytes;
    std::uint32_t width = 0;  // the size encoded, which is the size a model sees
    std::uint32_t height = 0;
};

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size that fits within 1280×800 without enlarging: scale = min(1280 / W, 800 / H, 1)
// (a side of 0 taken as 1), each side rounded and at least 1.
PictureSize fitted_size(std::uint32_t width, std::uint32_t height);

// Converts to RGB (alpha dropped without blending), resamples to the fitted size with a
// triangle filter when it differs, and encodes a baseline JFIF JPEG at quality 80 without
// chroma subsampling. Fails with "снимок не сжался: {encoder's text}". Pure and blocking.
Result<JpegPicture> encode_jpeg(const Picture& picture);

}  // namespace kavra::computer
