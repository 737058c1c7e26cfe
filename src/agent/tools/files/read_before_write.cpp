/*
 * Guards changes to existing files: one function words the refusals for files that cannot be read
 * whole, the other compares a file's present stamp with the one recorded when it was read.
 */
#include "agent/tools/files/read_before_write.hpp"

#include "agent/tools/file_ops.hpp"
#include "agent/tools/read_stamps.hpp"
#include "core/store.hpp"

namespace kavra::agent {

std::optional<Error> refused_change(const FileError& error, const std::string& shown)
{
    if (error.kind == FileErrorKind::not_regular)
        return Error(shown + " — не обычный файл");
    // The whole text is needed to change it, and a longer one is never read whole.
    if (error.kind == FileErrorKind::too_large)
        return Error(shown + " больше 20 МБ — такой файл меняют командой в Bash");
    return std::nullopt;
}

boost::asio::awaitable<Result<void>> check_read_before_write(const FileOps& files, const std::filesystem::path& path,
                                                             const ReadStamps& stamps)
{
    const auto recorded = stamps.find(path);
    if (!recorded)
        co_return Error("сначала прочитайте " + path_display_string(path)
                        + " инструментом Read — менять файл, не видя его, нельзя");
    const auto now = co_await files.stat(path);
    // A failed stat becomes an absent stamp, so a file deleted since a read that recorded a real
    // stamp counts as changed, while one recorded without a stamp still passes.
    const std::optional<FileStamp> current = now ? now->modified : std::nullopt;
    if (current != *recorded)
        co_return Error(path_display_string(path) + " изменился после чтения — прочитайте его снова");
    co_return Result<void>();
}

}  // namespace kavra::agent
