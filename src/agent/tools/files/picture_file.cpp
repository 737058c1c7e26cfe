/*
 * Turns the bytes of a PNG, JPEG, GIF or WebP picture into 8-bit pixels and, for a model,
 * re-encodes those pixels as JPEG. decode_picture picks a decoder by the leading bytes, and
 * load_image_for_model passes its result to encode_jpeg. Each decoder learns the dimensions first,
 * puts them through too_large, and only then allocates the pixel buffer. PNG and WebP come out
 * with four channels, JPEG and GIF with three. The C libraries report failure in their own ways,
 * so each decoder turns that into an Error and releases the library's state itself.
 */
#include "agent/tools/files/picture_file.hpp"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <csetjmp>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

namespace kavra::agent {

namespace {

// A picture this large would take gigabytes once decoded; a 20 MiB file can claim that much.
constexpr std::uint64_t max_pixels = 50'000'000;

// Every decoder calls this before sizing a buffer, so later products such as width * height * 4
// stay at 200 million or less. For example, 8000×6000 is 48 million pixels and passes, while
// 10000×6000 is 60 million and is refused. A zero side is refused with the same error. The
// parameters are 64-bit so that the product of two 32-bit sides cannot wrap.
bool too_large(std::uint64_t width, std::uint64_t height)
{
    return width == 0 || height == 0 || width * height > max_pixels;
}

const Error too_large_error("картинка слишком большая или пустая");

// substr clamps to the length of the input, so bytes shorter than the magic compare unequal
// instead of being read past their end.
bool starts_with(std::string_view bytes, std::string_view magic)
{
    return bytes.substr(0, magic.size()) == magic;
}

Result<computer::Picture> decode_png(std::string_view bytes)
{
    png_image image;
    // libpng's simplified API expects a zeroed structure with the version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return Error(std::string("PNG: ") + image.message);
    if (too_large(image.width, image.height)) {
        // The begin call left libpng's read state attached to the image, and only a finish call
        // would release it, so this early return must free it.
        png_image_free(&image);
        return too_large_error;
    }
    // 8-bit RGBA keeps the colour under transparent pixels as stored (no blending).
    image.format = PNG_FORMAT_RGBA;
    computer::Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.channels = 4;
    // PNG_IMAGE_SIZE is worked out from the format, so the format must be set first. With RGBA a
    // 100×50 picture needs 100 * 50 * 4 = 20,000 bytes.
    picture.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, which matches the buffer size above. This call
    // releases libpng's state whether it succeeds or fails.
    if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr))
        return Error(std::string("PNG: ") + image.message);
    return picture;
}

// The manager must stay the first member: libjpeg hands back only a jpeg_error_mgr pointer, and
// on_jpeg_error casts it to the whole structure to reach the jump and the message.
struct JpegErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires error_exit not to return, and its default handler ends the process. This one
// saves the text first, then jumps back into decompress_jpeg, which cleans up.
void on_jpeg_error(j_common_ptr info)
{
    auto* error = reinterpret_cast<JpegErrorJump*>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

// Only C state between setjmp and longjmp: the pixels go into a malloc'd buffer that the
// caller frees.
int decompress_jpeg(const unsigned char* data, unsigned long size, unsigned char** pixels, unsigned* width,
                    unsigned* height, char* message)
{
    jpeg_decompress_struct info;
    JpegErrorJump error;
    // The error manager goes in before jpeg_create_decompress, because creating the decompressor
    // can already report an error through it.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = on_jpeg_error;
    error.message[0] = 0;
    *pixels = nullptr;
    // setjmp returns 0 on the direct call and 1 when on_jpeg_error jumps here, so this block is
    // the cleanup for an error in any libjpeg call below. A pixel buffer allocated by then stays
    // in *pixels for the caller to free.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", error.message);
        return -1;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, size);
    jpeg_read_header(&info, TRUE);
    // The header already gives the size, so an oversized picture is dropped before decompression
    // starts and before the buffer is allocated.
    if (too_large(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return 1;
    }
    // jpeg_read_header fills in default output settings, so the colour space is chosen after it
    // and before jpeg_start_decompress, which fixes output_width and output_height.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const std::size_t row_bytes = static_cast<std::size_t>(info.output_width) * 3;
    *pixels = static_cast<unsigned char*>(std::malloc(row_bytes * info.output_height));
    if (*pixels == nullptr) {
        jpeg_destroy_decompress(&info);
        return 1;
    }
    // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the next
    // row. In a picture 640 pixels wide a row takes 1920 bytes, so row 2 starts at byte 3840.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = *pixels + static_cast<std::size_t>(info.output_scanline) * row_bytes;
        jpeg_read_scanlines(&info, &row, 1);
    }
    *width = info.output_width;
    *height = info.output_height;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return 0;
}

Result<computer::Picture> decode_jpeg(std::string_view bytes)
{
    unsigned char* pixels = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    char message[JMSG_LENGTH_MAX] = {};
    const int status = decompress_jpeg(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &pixels,
                                       &width, &height, message);
    // A negative status is a libjpeg error with its text in message; a positive one means the size
    // was refused or malloc failed, and both of those give the too-large error. The buffer may be
    // null or partly filled here, and free accepts either.
    if (status != 0) {
        std::free(pixels);
        if (status > 0)
            return too_large_error;
        return Error(std::string("JPEG: ") + message);
    }
    computer::Picture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = 3;
    picture.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 3);
    std::free(pixels);
    return picture;
}

// The read position over the GIF bytes, passed to giflib as user data. pos never goes past
// bytes.size(), since read_gif advances it only by what it copied.
struct GifSource {
    std::string_view bytes;
    std::size_t pos = 0;
};

int read_gif(GifFileType* gif, GifByteType* out, int wanted)
{
    auto* source = static_cast<GifSource*>(gif->UserData);
    // Near the end the request is cut to what is left: with 10 bytes remaining and 256 wanted, 10
    // are copied and returned. giflib takes a count shorter than it asked for as a read error.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(wanted), source->bytes.size() - source->pos);
    std::memcpy(out, source->bytes.data() + source->pos, n);
    source->pos += n;
    return static_cast<int>(n);
}

Result<computer::Picture> decode_gif(std::string_view bytes)
{
    GifSource source{bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(&source, read_gif, &error);
    if (!gif)
        return Error(std::string("GIF: ") + GifErrorString(error));
    // Closes the GIF on every return below. The frame and its palette belong to gif, so they may
    // be used only while this object lives.
    struct Closer {
        GifFileType* gif;
        ~Closer() { DGifCloseFile(gif, nullptr); }
    } closer{gif};
    // A negative side is raised to 0 first, so it is refused as empty rather than turned into a
    // huge unsigned number.
    if (too_large(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)), static_cast<std::uint64_t>(std::max(gif->SHeight, 0))))
        return too_large_error;
    if (DGifSlurp(gif) != GIF_OK && gif->ImageCount == 0)
        return Error(std::string("GIF: ") + GifErrorString(gif->Error));
    if (gif->ImageCount < 1)
        return Error("GIF: в файле нет кадров");
    const SavedImage& frame = gif->SavedImages[0];
    // A frame's own palette takes precedence over the one shared by the whole file.
    const ColorMapObject* colours = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
    if (!colours)
        return Error("GIF: нет палитры");
    computer::Picture picture;
    picture.width = static_cast<std::uint32_t>(gif->SWidth);
    picture.height = static_cast<std::uint32_t>(gif->SHeight);
    picture.channels = 3;
    // The result has the size of the GIF's screen, not of the frame. A frame may cover just part
    // of it, and pixels it does not reach stay black.
    picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height * 3, 0);
    const GifImageDesc& desc = frame.ImageDesc;
    for (int y = 0; y < desc.Height; ++y) {
        for (int x = 0; x < desc.Width; ++x) {
            const int cx = desc.Left + x;
            const int cy = desc.Top + y;
            // The frame's offset and size come from the file and may reach beyond the screen; such
            // pixels are skipped so that nothing is written outside the buffer.
            if (cx < 0 || cy < 0 || cx >= gif->SWidth || cy >= gif->SHeight)
                continue;
            const int index = frame.RasterBits[static_cast<std::size_t>(y) * static_cast<std::size_t>(desc.Width) + static_cast<std::size_t>(x)];
            // An index with no palette entry leaves the pixel black instead of reading past the
            // colour table.
            if (index >= colours->ColorCount)
                continue;
            const GifColorType& c = colours->Colors[index];
            // Screen coordinates address the output, while frame coordinates address the raster.
            // On a screen 100 pixels wide, the pixel at cx 3, cy 2 starts at byte (2 * 100 + 3) *
            // 3 = 609.
            std::uint8_t* out = picture.pixels.data() + (static_cast<std::size_t>(cy) * picture.width + static_cast<std::size_t>(cx)) * 3;
            out[0] = c.Red;
            out[1] = c.Green;
            out[2] = c.Blue;
        }
    }
    return picture;
}

Result<computer::Picture> decode_webp(std::string_view bytes)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int width = 0;
    int height = 0;
    // Reads only the header, which gives the size to check before the pixels are allocated.
    if (!WebPGetInfo(data, bytes.size(), &width, &height))
        return Error("WebP: файл повреждён");
    if (too_large(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        return too_large_error;
    computer::Picture picture;
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    picture.channels = 4;
    picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    if (!WebPDecodeRGBAInto(data, bytes.size(), picture.pixels.data(), picture.pixels.size(), width * 4))
        return Error("WebP: картинка не раскодировалась");
    return picture;
}

}  // namespace

Result<computer::Picture> decode_picture(std::string_view bytes)
{
    if (starts_with(bytes, "\x89PNG\r\n\x1A\n"))
        return decode_png(bytes);
    if (starts_with(bytes, "\xFF\xD8\xFF"))
        return decode_jpeg(bytes);
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a"))
        return decode_gif(bytes);
    // RIFF is a container that other formats use too, so the tag at bytes 8 to 11 decides. The
    // length check comes first because substr throws when its start is past the end.
    if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP")
        return decode_webp(bytes);
    return Error("формат картинки не поддерживается");
}

Result<ModelPicture> load_image_for_model(std::string_view bytes)
{
    auto picture = decode_picture(bytes);
    if (!picture)
        return std::move(picture).error();
    auto jpeg = computer::encode_jpeg(*picture);
    if (!jpeg)
        return std::move(jpeg).error();
    ModelPicture out;
    // Two sizes are kept: the decoded picture's own here, and below it the encoded JPEG's, which
    // is smaller when encode_jpeg had to shrink the picture.
    out.width = picture->width;
    out.height = picture->height;
    out.jpeg = std::move(jpeg->bytes);
    out.sent_width = jpeg->width;
    out.sent_height = jpeg->height;
    return out;
}

}  // namespace kavra::agent
