#include "llm/base64.hpp"

#include <sodium.h>

namespace kavra::llm {

std::string base64_encode(std::string_view bytes)
{
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    // The length includes the terminating NUL that libsodium writes.
    const std::size_t with_nul = sodium_base64_ENCODED_LEN(bytes.size(), variant);
    std::string out(with_nul, '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), variant);
    out.resize(with_nul - 1);
    return out;
}

}  // namespace kavra::llm
