#include "agent/tools/files/read_before_write.hpp"

#include "agent/tools/file_ops.hpp"
#include "agent/tools/read_stamps.hpp"
#include "core/store.hpp"

namespace kavra::agent {

boost::asio::awaitable<Result<void>> check_read_before_write(const FileOps& files, const std::filesystem::path& path,
                                                             const ReadStamps& stamps)
{
    const auto recorded = stamps.find(path);
    if (!recorded)
        co_return Error("сначала прочитайте " + path_display_string(path)
                        + " инструментом Read — менять файл, не видя его, нельзя");
    const auto now = co_await files.stat(path);
    const std::optional<FileStamp> current = now ? now->modified : std::nullopt;
    if (current != *recorded)
        co_return Error(path_display_string(path) + " изменился после чтения — прочитайте его снова");
    co_return Result<void>();
}

}  // namespace kavra::agent
