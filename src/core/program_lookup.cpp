/*
 * Resolves a bare program name to a file by walking a PATH value from left to right and stopping
 * at the first match. The one-argument form only supplies the process's own PATH.
 */
#include "core/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kavra {

namespace {

bool is_executable_file(const std::filesystem::path& path)
{
    struct stat info {};
    // Directories often carry the execute bit too, so the regular-file test is needed beside
    // access().
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_program_on_path(std::string_view name, std::string_view search_path)
{
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    for (;;) {
        const auto colon = search_path.find(':');
        // Without a further colon, substr takes the whole rest. "/usr/bin::bin:/bin" tries
        // /usr/bin, skips the empty entry and "bin", then tries /bin.
        const std::string_view folder = search_path.substr(0, colon);
        if (folder.starts_with('/')) {
            auto candidate = std::filesystem::path(std::string(folder)) / std::string(name);
            if (is_executable_file(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name)
{
    const char* search_path = std::getenv("PATH");
    if (search_path == nullptr)
        return std::nullopt;
    return find_program_on_path(name, search_path);
}

}  // namespace kavra
