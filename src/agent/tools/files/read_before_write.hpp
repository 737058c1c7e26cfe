#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "workspace/fwd.hpp"

namespace kavra::agent {

using workspace::FileError;
using workspace::FileOps;
class ReadStamps;

// Edit's and Write's text for a file their read refused: "{path} — не обычный файл" for a
// device, FIFO or socket, "{path} больше 20 МБ — такой файл меняют командой в Bash" for one
// past the local read limit; none for other failures, which each tool words itself.
std::optional<Error> refused_change(const FileError& error, const std::string& shown);

// The read-before-write rule: passes when the path was recorded in `stamps` and the file's
// stamp now (a failed stat counts as none) equals the recorded one, both absent counting as
// equal. Fails with "сначала прочитайте {path} инструментом Read — менять файл, не видя его,
// нельзя" for a path never recorded, and "{path} изменился после чтения — прочитайте его
// снова" otherwise. The stamps' lock is held only for the look-up.
boost::asio::awaitable<Result<void>> check_read_before_write(const FileOps& files, const std::filesystem::path& path,
                                                             const ReadStamps& stamps);

}  // namespace kavra::agent
