// The window icon: a real PNG at each size, the spark star in the middle and nothing around it.

#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/linux/window_icon.hpp"

namespace kavra::test {
namespace {

struct PngReader {
    const std::string& bytes;
    std::size_t at = 0;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length)
{
    auto* reader = static_cast<PngReader*>(closure);
    if (reader->bytes.size() - reader->at < length)
        return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, reader->bytes.data() + reader->at, length);
    reader->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// ARGB of the pixel under a point of the star's box (-11..11 on both axes).
std::uint32_t pixel_at(cairo_surface_t* surface, double x, double y)
{
    int size = cairo_image_surface_get_width(surface);
    int px = static_cast<int>((x + 11) / 22 * size);
    int py = static_cast<int>((y + 11) / 22 * size);
    const unsigned char* row = cairo_image_surface_get_data(surface) + py * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const std::uint32_t*>(row)[px];
}

TEST(WindowIconTest, EachSizeIsAPngOfTheSparkStar)
{
    for (int size : platform::linux_shell::window_icon_sizes) {
        SCOPED_TRACE(size);
        std::string png = platform::linux_shell::window_icon_png(size);
        ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
        PngReader reader{png};
        cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read_png, &reader);
        ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(surface), size);
        EXPECT_EQ(cairo_image_surface_get_height(surface), size);

        // Opaque spark in the middle, transparent corners and gaps between the points.
        EXPECT_EQ(pixel_at(surface, 0, 0), 0xff000000u | platform::linux_shell::window_icon_colour);
        EXPECT_EQ(pixel_at(surface, 0, -5) >> 24, 0xffu);
        for (auto [x, y] : {std::pair{-10.9, -10.9}, {10.5, 10.5}, {7.0, 7.0}, {-7.0, 7.0}, {7.0, -7.0}, {-7.0, -7.0}})
            EXPECT_EQ(pixel_at(surface, x, y) >> 24, 0u) << x << "," << y;
        cairo_surface_destroy(surface);
    }
    EXPECT_EQ(platform::linux_shell::window_icon_png(0), "");
}

}  // namespace
}  // namespace kavra::test
