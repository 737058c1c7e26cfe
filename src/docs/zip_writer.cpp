/*
 * Builds a ZIP archive in a libzip memory buffer and returns the buffer's bytes. write_zip creates
 * the buffer, opens an archive on it, queues each part with its attributes, and closes the
 * archive, which is when the data is compressed and written. Only then is the buffer read back.
 * Both handles sit in smart pointers, so an early return releases them.
 */
#include "docs/zip_writer.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <memory>

namespace kavra::docs {

namespace {

constexpr zip_uint32_t deflate_level = 6;

struct ZipWriterSourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
// Drops an archive that was not closed, without writing it out.
struct ZipWriterDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

Error zip_writer_error(std::string text)
{
    return Error(ErrorCode::failed, std::move(text), "zip writer");
}

// The message may live inside the error object, so it is copied into the result before
// zip_error_fini releases it. The caller must not finish the same error again.
Error zip_writer_error(zip_error_t* error)
{
    Error failed = zip_writer_error(zip_error_strerror(error));
    zip_error_fini(error);
    return failed;
}

// The whole content of the buffer source the archive was written into.
Result<std::string> zip_writer_buffer_bytes(zip_source_t* buffer)
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(buffer, &stat) != 0 || zip_source_open(buffer) != 0)
        return zip_writer_error(zip_error_strerror(zip_source_error(buffer)));
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t got = zip_source_read(buffer, bytes.data(), bytes.size());
    // Copied before the source is closed, while its error still describes the read.
    std::string failure = got < 0 ? zip_error_strerror(zip_source_error(buffer)) : "";
    zip_source_close(buffer);
    if (got < 0)
        return zip_writer_error(std::move(failure));
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

}  // namespace

Result<std::string> write_zip(const std::vector<ZipPart>& parts, std::chrono::system_clock::time_point written)
{
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, ZipWriterSourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer)
        return zip_writer_error(&error);
    // Kept past zip_close, which would otherwise free the source with the archive: its bytes
    // are the result.
    zip_source_keep(buffer.get());
    std::unique_ptr<zip_t, ZipWriterDiscard> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
    if (!archive) {
        zip_source_free(buffer.get());  // the reference the failed open did not take over
        return zip_writer_error(&error);
    }
    zip_error_fini(&error);

    const time_t mtime = std::chrono::system_clock::to_time_t(written);
    // The upper 16 bits hold the Unix mode: 0100644 octal is 0x81A4, so the value is 0x81A40000.
    const zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | 0644) << 16;
    for (const ZipPart& part : parts) {
        // The data is borrowed (freep 0): `parts` outlives zip_close, which reads it.
        zip_source_t* data = zip_source_buffer(archive.get(), part.data.data(), part.data.size(), 0);
        if (!data)
            return zip_writer_error(zip_strerror(archive.get()));
        const zip_int64_t index = zip_file_add(archive.get(), part.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // A failed zip_file_add leaves the source with the caller. After a successful one the
            // archive owns it, so it must not be freed here.
            zip_source_free(data);
            return zip_writer_error(zip_strerror(archive.get()));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, deflate_level) != 0
            || zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX, attributes) != 0
            || zip_file_set_mtime(archive.get(), at, mtime, 0) != 0)
            return zip_writer_error(zip_strerror(archive.get()));
    }
    // A failed close leaves the archive open, and its smart pointer then discards it.
    if (zip_close(archive.get()) != 0)
        return zip_writer_error(zip_strerror(archive.get()));
    archive.release();  // closed: zip_close freed it
    return zip_writer_buffer_bytes(buffer.get());
}

}  // namespace kavra::docs
