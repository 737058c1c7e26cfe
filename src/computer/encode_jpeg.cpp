/*
 * Turns a raw picture into JPEG bytes no larger than 1280 by 800. encode_jpeg expands the pixels
 * to packed 8-bit RGB, shrinks them with a two-pass triangle filter if the fitted size differs,
 * and hands them to libjpeg. Each stage relies on the buffer of the one before having exactly
 * width × height × 3 bytes. libjpeg reports fatal errors by a jump back into compress, which turns
 * them into a plain false and a message.
 */
#include "computer/encode_jpeg.hpp"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>

namespace kavra::computer {

namespace {

// Starts from black and copies only pixels that both the declared size and the data cover. A 2 by
// 2 picture of 3 channels with just 9 bytes gives three pixels and leaves the fourth black. Zero
// channels count as no data, which also avoids dividing by zero.
std::vector<std::uint8_t> to_rgb(const Picture& picture, std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 0);
    const std::size_t count = std::min(static_cast<std::size_t>(picture.width) * picture.height,
                                       picture.channels ? picture.pixels.size() / picture.channels : 0);
    for (std::size_t i = 0; i < count && i * 3 < rgb.size(); ++i) {
        const std::uint8_t* p = picture.pixels.data() + i * picture.channels;
        // Any channel past the third is ignored; with one or two channels, the first is repeated
        // as grey.
        if (picture.channels >= 3) {
            rgb[i * 3] = p[0];
            rgb[i * 3 + 1] = p[1];
            rgb[i * 3 + 2] = p[2];
        } else {
            rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = p[0];
        }
    }
    return rgb;
}

// The weights of one axis of the triangle filter: for each output pixel, the first source
// pixel and the normalised weights of the source pixels it covers.
struct AxisWeights {
    std::vector<std::size_t> first;
    std::vector<std::size_t> count;
    std::vector<double> weights;   // concatenated per output pixel
    std::vector<std::size_t> at;   // where each output pixel's weights start
};

// Halving 4 pixels to 2 gives a ratio and support of 2. Output pixel 0 has its centre at 1.0 and
// covers sources 0 to 3 with raw weights 0.75, 0.75, 0.25 and 0, which become 3/7, 3/7, 1/7 and 0.
AxisWeights axis_weights(std::uint32_t source, std::uint32_t output)
{
    AxisWeights axis;
    const double ratio = static_cast<double>(source) / static_cast<double>(output);
    // Kept at 1 or more so that the triangle still reaches a neighbouring source pixel when the
    // output is not smaller.
    const double support = std::max(ratio, 1.0);
    for (std::uint32_t i = 0; i < output; ++i) {
        const double centre = (i + 0.5) * ratio;
        const long lo = std::max<long>(0, static_cast<long>(std::floor(centre - support)));
        const long hi = std::min<long>(static_cast<long>(source) - 1, static_cast<long>(std::ceil(centre + support)));
        axis.at.push_back(axis.weights.size());
        axis.first.push_back(static_cast<std::size_t>(lo));
        double sum = 0;
        for (long j = lo; j <= hi; ++j) {
            // `centre` is measured from the picture's edge, while `j` is a pixel index whose
            // middle lies at j + 0.5, hence the half subtracted.
            const double w = std::max(0.0, 1.0 - std::abs(static_cast<double>(j) - (centre - 0.5)) / support);
            axis.weights.push_back(w);
            sum += w;
        }
        const std::size_t n = static_cast<std::size_t>(hi - lo + 1);
        axis.count.push_back(n);
        // Weights must sum to 1, or pixels near the border, where the triangle is cut off, would
        // come out darker.
        if (sum > 0)
            for (std::size_t k = 0; k < n; ++k)
                axis.weights[axis.at.back() + k] /= sum;
    }
    return axis;
}

std::vector<std::uint8_t> resample(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t out_width, std::uint32_t out_height)
{
    // Vertical pass into a real-valued W × H' image, then horizontal into 8-bit RGB.
    const AxisWeights rows = axis_weights(height, out_height);
    // Kept in float so that rounding to 8 bits happens once, after both passes.
    std::vector<float> middle(static_cast<std::size_t>(width) * out_height * 3, 0.0f);
    for (std::uint32_t y = 0; y < out_height; ++y) {
        float* out = middle.data() + static_cast<std::size_t>(y) * width * 3;
        for (std::size_t k = 0; k < rows.count[y]; ++k) {
            const float w = static_cast<float>(rows.weights[rows.at[y] + k]);
            const std::uint8_t* in = rgb.data() + (rows.first[y] + k) * width * 3;
            // Channels need no separate handling here: a row is blended as width × 3 independent
            // values.
            for (std::size_t x = 0; x < static_cast<std::size_t>(width) * 3; ++x)
                out[x] += w * static_cast<float>(in[x]);
        }
    }
    const AxisWeights columns = axis_weights(width, out_width);
    std::vector<std::uint8_t> result(static_cast<std::size_t>(out_width) * out_height * 3);
    for (std::uint32_t y = 0; y < out_height; ++y) {
        const float* in = middle.data() + static_cast<std::size_t>(y) * width * 3;
        std::uint8_t* out = result.data() + static_cast<std::size_t>(y) * out_width * 3;
        for (std::uint32_t x = 0; x < out_width; ++x) {
            double channel[3] = {0, 0, 0};
            for (std::size_t k = 0; k < columns.count[x]; ++k) {
                const double w = columns.weights[columns.at[x] + k];
                const float* px = in + (columns.first[x] + k) * 3;
                channel[0] += w * px[0];
                channel[1] += w * px[1];
                channel[2] += w * px[2];
            }
            // Clamped before the narrowing, because a sum slightly above 255 could otherwise wrap
            // to a dark value.
            for (int c = 0; c < 3; ++c)
                out[x * 3 + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(std::lround(std::clamp(channel[c], 0.0, 255.0)));
        }
    }
    return result;
}

// `manager` must stay the first member: libjpeg only knows its address, and on_jpeg_error casts
// that back to the whole struct.
struct ErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires this handler not to return; its default one ends the process. The message is
// formatted before the jump, while the compressor's state still exists.
void on_jpeg_error(j_common_ptr info)
{
    auto* error = reinterpret_cast<ErrorJump*>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

// Plain C state only between setjmp and longjmp: no object with a destructor lives here.
bool compress(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, unsigned char** out,
              unsigned long* out_size, char* message)
{
    jpeg_compress_struct info;
    ErrorJump error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = on_jpeg_error;
    error.message[0] = 0;
    // Armed before the first libjpeg call that can fail. It gives zero at first and a non-zero
    // value when on_jpeg_error jumps back. `message` must have room for JMSG_LENGTH_MAX
    // characters.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", error.message);
        return false;
    }
    jpeg_create_compress(&info);
    // The caller passes a null buffer and zero length, which makes libjpeg allocate the output
    // itself.
    jpeg_mem_dest(&info, out, out_size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Needs the input colour space set already, and resets quality and sampling, so both are set
    // after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 80, TRUE);
    // No chroma subsampling: every component at full resolution.
    for (int c = 0; c < info.num_components; ++c) {
        info.comp_info[c].h_samp_factor = 1;
        info.comp_info[c].v_samp_factor = 1;
    }
    info.write_JFIF_header = TRUE;
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline itself.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(info.next_scanline) * width * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Writes out the remaining data and sets the final buffer and length, so it has to precede the
    // destroy call.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

// One scale serves both sides, so the proportions hold: 2560 by 1440 gives min(0.5, 0.556) and
// becomes 1280 by 720. A picture that already fits is never enlarged.
PictureSize fitted_size(std::uint32_t width, std::uint32_t height)
{
    const double w = width == 0 ? 1.0 : static_cast<double>(width);
    const double h = height == 0 ? 1.0 : static_cast<double>(height);
    double scale = std::min(1280.0 / w, 800.0 / h);
    if (scale >= 1.0)
        scale = 1.0;
    auto side = [&](double value) {
        const double rounded = std::clamp(std::round(value * scale), 0.0, 4294967295.0);
        // A very thin picture keeps at least one pixel: 5000 by 1 scales its height to 0.256,
        // which rounds to 0 and is raised to 1.
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(rounded));
    };
    return {side(w), side(h)};
}

Result<JpegPicture> encode_jpeg(const Picture& picture)
{
    // Zero sides are raised to 1 just as fitted_size does, so an empty picture skips resampling
    // and is encoded as a single black pixel.
    const std::uint32_t width = std::max<std::uint32_t>(picture.width, 1);
    const std::uint32_t height = std::max<std::uint32_t>(picture.height, 1);
    const PictureSize size = fitted_size(picture.width, picture.height);
    std::vector<std::uint8_t> rgb = to_rgb(picture, width, height);
    if (size.width != width || size.height != height)
        rgb = resample(rgb, width, height, size.width, size.height);

    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    char message[JMSG_LENGTH_MAX] = {};
    const bool ok = compress(rgb.data(), size.width, size.height, &buffer, &length, message);
    JpegPicture out;
    // The bytes are copied out because the buffer belongs to libjpeg's malloc allocation, not to
    // the result.
    if (ok && buffer)
        out.bytes.assign(reinterpret_cast<const char*>(buffer), length);
    std::free(buffer);
    if (!ok)
        return Error("снимок не сжался: " + std::string(message));
    out.width = size.width;
    out.height = size.height;
    return out;
}

}  // namespace kavra::computer
