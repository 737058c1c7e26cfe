/*
 * Supplies the fallback answers of the file table: place() asks is_inside about each path and
 * reports no real paths or git folders, while file_error_text() prefers the error's own message
 * and otherwise picks a text by kind, ending with EIO's for an unspecified failure.
 */
#include "workspace/file_ops.hpp"

#include <cerrno>

namespace kavra::workspace {

boost::asio::awaitable<Placement> FileOps::place(std::vector<std::filesystem::path> paths) const
{
    Placement placement;
    placement.paths.reserve(paths.size());
    for (const auto& path : paths)
        placement.paths.push_back(PlacedFile{is_inside(path), std::nullopt, false});
    co_return placement;
}

std::string file_error_text(const FileError& error)
{
    if (!error.message.empty())
        return error.message;
    switch (error.kind) {
    case FileErrorKind::not_found:
        return system_text(ENOENT);
    case FileErrorKind::is_directory:
        return system_text(EISDIR);
    case FileErrorKind::not_regular:
        return "не обычный файл";
    case FileErrorKind::too_large:
        return "файл больше 20 МБ";
    case FileErrorKind::other:
        break;
    }
    return system_text(EIO);
}

}  // namespace kavra::workspace
