#pragma once

#include <filesystem>
#include <system_error>

// Whether a path names a folder or a regular file, links followed. A path that cannot be
// examined (no rights, a dangling link) is neither: the callers treat it as missing.
namespace kavra {

inline bool is_folder_path(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

inline bool is_file_path(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace kavra
