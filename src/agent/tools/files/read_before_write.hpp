#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "core/result.hpp"
#include "workspace/fwd.hpp"

namespace kavra::agent {

using workspace::FileOps;
class ReadStamps;

// The read-before-write rule: passes when the path was recorded in `stamps` and the file's
// stamp now (a failed stat counts as none) equals the recorded one, both absent counting as
// equal. Fails with "сначала прочитайте {path} инструментом Read — менять файл, не видя его,
// нельзя" for a path never recorded, and "{path} изменился после чтения — прочитайте его
// снова" otherwise. The stamps' lock is held only for the look-up.
boost::asio::awaitable<Result<void>> check_read_before_write(const FileOps& files, const std::filesystem::path& path,
                                                             const ReadStamps& stamps);

}  // namespace kavra::agent
