#include "workspace/remote/far_side_kill.hpp"

#include <array>
#include <cstdint>

#include "core/random_bytes.hpp"

namespace kavra::workspace {

std::string new_far_side_tag()
{
    std::array<unsigned char, 16> bytes{};
    if (!fill_random(bytes.data(), bytes.size())) {
        // Without a random source the address of a local still tells apart the runs of one
        // moment well enough for a kill that looks the tag up exactly.
        const auto seed = reinterpret_cast<std::uintptr_t>(&bytes);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(seed >> ((i % sizeof seed) * 8));
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string tag;
    for (unsigned char byte : bytes) {
        tag += digits[byte >> 4];
        tag += digits[byte & 0xF];
    }
    return tag;
}

std::string with_far_side_tag(std::string_view tag, std::string_view command)
{
    // The tag is hexadecimal: nothing in it needs quoting.
    std::string text = "export ";
    text += far_side_tag_variable;
    text += '=';
    text += tag;
    text += '\n';
    text += command;
    return text;
}

std::string far_side_kill_text(std::string_view tag)
{
    std::string wanted(far_side_tag_variable);
    wanted += '=';
    wanted += tag;
    // The killer's own processes carry the tag only in their arguments, never in their
    // environment, so they are never among those found. The group of a process is the third
    // field after the parenthesised command name in its stat line (the name may hold spaces).
    std::string text = "for round in 1 2 3; do for d in /proc/[0-9]*; do "
                       "tr '\\0' '\\n' < \"$d/environ\" 2>/dev/null | grep -qx '";
    text += wanted;
    text += "' || continue; p=${d#/proc/}; "
            "g=$(sed 's/.*) //' \"$d/stat\" 2>/dev/null | cut -d' ' -f3); "
            "[ \"$g\" = \"$p\" ] && kill -KILL -\"$p\" 2>/dev/null; kill -KILL \"$p\" 2>/dev/null; "
            "done; done; true";
    return text;
}

}  // namespace kavra::workspace
