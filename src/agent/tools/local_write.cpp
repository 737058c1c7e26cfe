/*
 * Creates the parent folders, then hands the bytes to the atomic writer and words either failure
 * for the user.
 */
#include "agent/tools/local_write.hpp"

#include <system_error>

#include "core/atomic_file.hpp"

namespace kavra::agent {

namespace fs = std::filesystem;

Result<void> write_local_file(const fs::path& path, std::string_view bytes, std::optional<WriteFault> fault)
{
    auto parent = path.parent_path();
    // A bare file name has an empty parent, so there is no folder to create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return Error(ErrorCode::io, "не удалось создать папку " + parent.string() + ": " + system_text(ec.value()));
    }

    // Declared outside the `if` because `options` keeps a pointer to it, which must stay valid
    // through the write.
    AtomicWriteFault seam;
    AtomicWriteOptions options{.existing = ExistingTarget::keep};
    if (fault) {
        seam.fail_after_bytes = fault->fail_after_bytes;
        options.fault = &seam;
    }
    auto written = write_file_atomic(path, bytes, options);
    if (!written)
        return Error(ErrorCode::io, "не удалось записать " + path.string() + ": " + written.error().message,
                     written.error().detail);
    return {};
}

}  // namespace kavra::agent
