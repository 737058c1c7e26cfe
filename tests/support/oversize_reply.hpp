#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/scripted_http_server.hpp"

namespace kavra::test {

// A JSON answer of exactly `total_bytes` bytes, served from `file` (written here): an object
// with `members` (JSON text of members, without the braces) and a "pad" member of 'x' that
// fills the rest. Valid JSON whatever its size, so a reader without a cap would take it whole
// and act on it.
inline ScriptedReply padded_json_reply(const std::filesystem::path& file, std::string_view members,
                                       std::size_t total_bytes, int status = 200)
{
    const std::string head = "{" + std::string(members) + ",\"pad\":\"";
    const std::string tail = "\"}";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << head;
    const std::string block(1 << 20, 'x');
    for (std::size_t left = total_bytes - head.size() - tail.size(); left > 0;) {
        const std::size_t piece = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(piece));
        left -= piece;
    }
    out << tail;
    out.close();
    ScriptedReply reply{.status = status, .headers = {{"Content-Type", "application/json"}}};
    reply.file = file;
    return reply;
}

}  // namespace kavra::test
