/*
 * Builds the tool name offered to the model, shortening long ones with a hash so that they stay
 * distinguishable.
 */
#include "agent/runtime/mcp_tool_names.hpp"

#include <sodium.h>

#include "mcp/mcp_tool.hpp"

namespace kavra::agent {

std::string mcp_tool_name(std::string_view server, std::string_view tool)
{
    std::string name = "mcp__";
    name += mcp::sanitize_name_chars(server);
    name += "__";
    name += mcp::sanitize_name_chars(tool);
    if (name.size() <= 64)
        return name;

    unsigned char digest[crypto_hash_sha256_BYTES];
    // Hashing the full name keeps apart long names that share their first 50 characters.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = name.substr(0, 50);
    out += '_';
    // Six bytes give twelve digits, high half first: 0x3a becomes "3a".
    for (int i = 0; i < 6; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace kavra::agent
