#include "platform/linux/desktop_entry.hpp"

#include <glib.h>

namespace kavra::platform {

std::optional<std::string> exec_program_field(const std::filesystem::path& program)
{
    const std::string& path = program.native();
    if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr))
        return std::nullopt;
    // The quoting rule comes first; the escapes of string values apply to its result, so a
    // backslash in the path ends up as four.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string field;
    field.reserve(quoted.size() + 8);
    for (char c : quoted) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            field += "\\\\";
            break;
        case '\t':
            field += "\\t";
            break;
        case '\n':
            field += "\\n";
            break;
        case '\r':
            field += "\\r";
            break;
        case '%':
            field += "%%";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f)
                return std::nullopt;
            field += c;
        }
    }
    return field;
}

}  // namespace kavra::platform
