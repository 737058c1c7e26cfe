#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "computer/encode_jpeg.hpp"
#include "core/result.hpp"

// Pictures that the Read tool shows to a model.
namespace kavra::agent {

// Decodes PNG, JPEG, GIF (its first frame) or WebP, told apart by the bytes, into 8-bit
// pixels. Pictures of more than 50 million pixels are refused before their pixels are
// allocated. The error text is the decoder's. Pure and blocking.
Result<computer::Picture> decode_picture(std::string_view bytes);

// A picture ready for a model: the JPEG, the picture's own size and the size sent.
struct ModelPicture {
    std::string jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t sent_width = 0;
    std::uint32_t sent_height = 0;
};

// Decodes the bytes and re-encodes them with encode_jpeg (fitted within 1280×800). Blocking:
// run it on the blocking pool.
Result<ModelPicture> load_image_for_model(std::string_view bytes);

}  // namespace kavra::agent
