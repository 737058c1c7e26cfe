/*
 * Checks how a screenshot is sized and turned into a JPEG. The size tests run fitted_size on its
 * own. The encoder tests make a picture of one colour, encode it, and then either take the file's
 * header segments apart to read the sampling and quantization tables, or decode it again and look
 * at a pixel. Reading the segments directly shows encoder settings that a decoded picture would
 * hide.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "agent/tools/files/picture_file.hpp"
#include "computer/encode_jpeg.hpp"

namespace kavra::computer {
namespace {

TEST(FittedSize, ShrinksIntoTheBoxAndNeverEnlarges)
{
    struct Row {
        std::uint32_t width, height, fitted_width, fitted_height;
    };
    // The box is 1280×800 and the tighter side decides. For 1366×768 the width does: 768 × 1280 /
    // 1366 = 719.6, rounded to 720. For 1×100000 the width would shrink to 0.008 and is held at 1.
    const Row rows[] = {
        {2560, 1600, 1280, 800}, {1920, 1080, 1280, 720}, {1366, 768, 1280, 720},
        {800, 600, 800, 600},    {1, 100000, 1, 800},     {3840, 2160, 1280, 720},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        const PictureSize size = fitted_size(row.width, row.height);
        EXPECT_EQ(size.width, row.fitted_width);
        EXPECT_EQ(size.height, row.fitted_height);
    }
}

// The segments of a JPEG up to the start of scan, by marker (a marker may repeat).
std::multimap<int, std::string> segments_of(const std::string& jpeg)
{
    std::multimap<int, std::string> segments;
    std::size_t at = 2;  // after SOI
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const int marker = static_cast<unsigned char>(jpeg[at + 1]);
        // The length is big-endian and counts its own two bytes but not the marker. A length of 16
        // therefore means 14 bytes of content, and the next marker is 18 bytes after this one.
        const std::size_t length =
            (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
        segments.emplace(marker, jpeg.substr(at + 4, length - 2));
        // Compressed data follows the scan header without a length of its own, so stepping on from
        // here would misread it.
        if (marker == 0xDA)
            break;
        at += 2 + length;
    }
    return segments;
}

// Entry k is the row-by-row place of the k-th stored coefficient: the third one stored, k = 2,
// belongs at 8, the start of the second row.
constexpr std::array<int, 64> zigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
constexpr std::array<int, 64> luminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
constexpr std::array<int, 64> chrominance = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                             24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

Picture solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba)
{
    Picture picture{width, height, 4, {}};
    for (std::uint64_t i = 0; i < std::uint64_t(width) * height; ++i)
        picture.pixels.insert(picture.pixels.end(), rgba.begin(), rgba.end());
    return picture;
}

TEST(EncodeJpeg, WritesBaselineJfifWithFullColourAndQuality80Tables)
{
    auto jpeg = encode_jpeg(solid(64, 48, {10, 120, 240, 255}));
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    EXPECT_EQ(jpeg->width, 64u);
    EXPECT_EQ(jpeg->height, 48u);
    const auto segments = segments_of(jpeg->bytes);

    ASSERT_EQ(segments.count(0xE0), 1u);
    // The explicit length keeps the closing NUL, which a plain literal would lose.
    EXPECT_EQ(segments.find(0xE0)->second.substr(0, 5), std::string("JFIF\0", 5));
    EXPECT_EQ(segments.count(0xC2), 0u);  // not progressive
    ASSERT_EQ(segments.count(0xC0), 1u);
    const std::string frame = segments.find(0xC0)->second;
    // Six bytes hold precision, height, width and the component count; each component then takes
    // three: id, sampling factors and table number.
    ASSERT_EQ(frame.size(), 6u + 3 * 3);
    EXPECT_EQ(frame[5], 3);  // components
    // Sampling 0x11 means one by one, so the colour components are stored at full resolution like
    // the brightness.
    for (int component = 0; component < 3; ++component)
        EXPECT_EQ(static_cast<unsigned char>(frame[6 + component * 3 + 1]), 0x11) << component;

    std::map<int, std::array<int, 64>> tables;
    for (auto [it, end] = segments.equal_range(0xDB); it != end; ++it) {
        const std::string& body = it->second;
        // One segment may carry several tables, each a byte of precision and id followed by 64
        // entries, hence steps of 65.
        for (std::size_t at = 0; at + 65 <= body.size(); at += 65) {
            ASSERT_EQ(static_cast<unsigned char>(body[at]) >> 4, 0) << "8-bit entries";
            std::array<int, 64> natural{};
            for (int k = 0; k < 64; ++k)
                natural[zigzag[k]] = static_cast<unsigned char>(body[at + 1 + k]);
            tables[body[at] & 0x0F] = natural;
        }
    }
    ASSERT_EQ(tables.size(), 2u);
    for (int k = 0; k < 64; ++k) {
        // Quality 80 scales the base tables to 200 − 2 × 80 = 40 percent. The first entry is (16 ×
        // 40 + 50) / 100 = 6 in whole numbers, and the floor of 1 keeps a divisor from being zero.
        EXPECT_EQ(tables[0][k], std::max(1, (luminance[k] * 40 + 50) / 100)) << k;
        EXPECT_EQ(tables[1][k], std::max(1, (chrominance[k] * 40 + 50) / 100)) << k;
    }
}

TEST(EncodeJpeg, TransparentPixelsKeepTheirStoredColour)
{
    auto jpeg = encode_jpeg(solid(32, 32, {200, 30, 30, 0}));
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    auto decoded = agent::decode_picture(jpeg->bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // The pixel at column 16, row 16. Blending by the zero alpha would have replaced its colour
    // with the background; the margin of 6 allows for JPEG loss.
    const std::size_t centre = (16 * 32 + 16) * decoded->channels;
    EXPECT_NEAR(decoded->pixels[centre], 200, 6);
    EXPECT_NEAR(decoded->pixels[centre + 1], 30, 6);
    EXPECT_NEAR(decoded->pixels[centre + 2], 30, 6);
}

}  // namespace
}  // namespace kavra::computer
