#include "agent/runtime/mcp_tool_names.hpp"

#include <sodium.h>

#include "core/text.hpp"

namespace kavra::agent {

namespace {

// Replaces whole characters, not bytes: "é" is one "_", as the model sees one character.
void append_sanitised(std::string& out, std::string_view name)
{
    std::size_t pos = 0;
    while (pos < name.size()) {
        const auto ch = text::decode_at(name, pos);
        const char c = name[pos];
        const bool keep = ch.length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                             (c >= '0' && c <= '9') || c == '-');
        out += keep ? c : '_';
        pos += ch.length;
    }
}

}  // namespace

std::string mcp_tool_name(std::string_view server, std::string_view tool)
{
    std::string name = "mcp__";
    append_sanitised(name, server);
    name += "__";
    append_sanitised(name, tool);
    if (name.size() <= 64)
        return name;

    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = name.substr(0, 50);
    out += '_';
    for (int i = 0; i < 6; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace kavra::agent
