/*
 * Opens a ZIP package held in memory through libzip and reads single entries as UTF-8 text within
 * a budget. `open` checks the number of entries, and both public read functions go through
 * `read_entry`, which tests an entry's records first and then the real bytes while they inflate.
 * The bytes read are added up over the life of the object, so earlier reads leave less for later
 * ones. Crossing a budget is an error, while an entry that is absent or unusable is a success
 * without text.
 */
#include "docs/office_zip.hpp"

#include <zip.h>

#include <algorithm>

#include "core/text.hpp"

namespace kavra::docs {

const std::string_view not_office_text = "файл повреждён или это не документ Office";

namespace {

constexpr std::string_view too_many_entries_text = "в документе слишком много частей (больше 20 000)";
constexpr std::string_view too_large_text = "документ слишком велик в распакованном виде (больше 256 МБ)";

std::string ratio_text(std::string_view name)
{
    return "часть " + std::string(name) + " сжата подозрительно сильно (больше чем в 200 раз) — документ не читается";
}

// Bytes read from an entry per zip_fread call.
constexpr std::size_t zip_read_chunk_bytes = 65'536;

// `zip_discard` frees the archive without trying to write anything back, which suits one opened
// read-only.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

struct OfficeZip::Impl {
    // Reads from the caller's bytes for as long as it lives, so these must outlast the OfficeZip
    // and whatever it is moved into.
    std::unique_ptr<zip_t, ZipCloser> archive;
    ZipBudget budget;
    // Bytes charged against `total_bytes`. It only grows, and reading the same part twice is
    // charged twice.
    std::uint64_t used_bytes = 0;
};

OfficeZip::OfficeZip(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}
// Defined here because destroying the `Impl` needs its complete type. A moved-from object has no
// `Impl` left and must not be read from.
OfficeZip::OfficeZip(OfficeZip&&) noexcept = default;
OfficeZip& OfficeZip::operator=(OfficeZip&&) noexcept = default;
OfficeZip::~OfficeZip() = default;

Result<OfficeZip> OfficeZip::open(std::string_view bytes, ZipBudget budget)
{
    zip_error_t error;
    zip_error_init(&error);
    // The source only borrows the bytes (freep 0): the caller keeps them alive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return Error(ErrorCode::corrupt_file, std::string(not_office_text), "zip source");
    }
    zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!opened) {
        // The text belongs to `error`, so it is copied before `zip_error_fini`. After a failed
        // open the source is still ours to free; after a good one the archive owns it, which is
        // why the path below does not free it.
        std::string why = zip_error_strerror(&error);
        zip_source_free(source);
        zip_error_fini(&error);
        return Error(ErrorCode::corrupt_file, std::string(not_office_text), std::move(why));
    }
    zip_error_fini(&error);
    auto impl = std::make_unique<Impl>();
    // Owned from here on, so the early returns below also close the archive.
    impl->archive.reset(opened);
    impl->budget = budget;
    const zip_int64_t entries = zip_get_num_entries(opened, 0);
    if (entries < 0)
        return Error(ErrorCode::corrupt_file, std::string(not_office_text), "entry count");
    if (static_cast<std::uint64_t>(entries) > budget.max_entries)
        return Error(ErrorCode::corrupt_file, std::string(too_many_entries_text));
    return OfficeZip(std::move(impl));
}

std::vector<std::string> OfficeZip::entry_names() const
{
    std::vector<std::string> names;
    zip_t* archive = impl_->archive.get();
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    for (zip_int64_t index = 0; index < entries; ++index)
        if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS))
            names.emplace_back(name);
    return names;
}

Result<std::optional<std::string>> OfficeZip::read_part(std::string_view name)
{
    // Without the report a part longer than `part_cut_bytes` is read up to that length, and the
    // caller is not told.
    auto reading = read_entry(name, false);
    if (!reading)
        return std::move(reading).error();
    return std::move(reading->text);
}

Result<OfficeZip::PartReading> OfficeZip::read_part_reporting_cut(std::string_view name)
{
    return read_entry(name, true);
}

Result<OfficeZip::PartReading> OfficeZip::read_entry(std::string_view name, bool report_cut)
{
    // The answer for each entry that cannot be used; with `cut` set it also tells that the part
    // was too long.
    PartReading none;
    zip_t* archive = impl_->archive.get();
    const ZipBudget& budget = impl_->budget;
    const std::string wanted(name);
    // Exact and case-sensitive; of two equal names libzip finds the first.
    const zip_int64_t index = zip_name_locate(archive, wanted.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0)
        return none;
    const auto entry = static_cast<zip_uint64_t>(index);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, entry, 0, &stat) != 0)
        return none;
    // libzip marks in `valid` which fields it filled in, so each is tested before its value is
    // trusted. Both sizes are needed by the budget checks below.
    const bool stored_or_deflated =
        (stat.valid & ZIP_STAT_COMP_METHOD) && (stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE);
    const bool plain = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method == ZIP_EM_NONE;
    if (!stored_or_deflated || !plain || !(stat.valid & ZIP_STAT_SIZE) || !(stat.valid & ZIP_STAT_COMP_SIZE))
        return none;

    // The records first, so a bomb is refused before a byte of it is inflated.
    // size > ratio × compressed, written so that no product can overflow.
    const auto over_ratio = [&](std::uint64_t size) {
        // Division rounded up: with a ratio of 200, a size of 1001 needs at least 6 compressed
        // bytes, so 5 are refused. `max_ratio` must not be zero. Entries up to `ratio_floor_bytes`
        // pass whatever their ratio.
        const std::uint64_t least_compressed = size / budget.max_ratio + (size % budget.max_ratio != 0 ? 1 : 0);
        return size > budget.ratio_floor_bytes && stat.comp_size < least_compressed;
    };
    if (over_ratio(stat.size))
        return Error(ErrorCode::corrupt_file, ratio_text(name));
    // Answered from the record alone: nothing is inflated and nothing is charged to the total.
    if (report_cut && stat.size > budget.part_cut_bytes) {
        none.cut = true;
        return none;
    }
    // No more than `part_cut_bytes` will be kept, so a longer part is held against the total only
    // up to that length.
    const std::uint64_t declared = std::min<std::uint64_t>(stat.size, budget.part_cut_bytes);
    if (impl_->used_bytes + declared > budget.total_bytes)
        return Error(ErrorCode::corrupt_file, std::string(too_large_text));

    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, entry, 0));
    if (!file)
        return none;
    // The bytes are counted as they come: a header that lies about the size changes nothing.
    std::string text;
    // At most 16 chunks, 1 MiB, are reserved ahead, so a large declared size does not by itself
    // cause a large allocation.
    text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, zip_read_chunk_bytes * 16)));
    std::string chunk(zip_read_chunk_bytes, '\0');
    for (;;) {
        // Each read asks for at most `room` bytes, so the text cannot outgrow the cut and the
        // subtraction cannot wrap round.
        const std::uint64_t room = budget.part_cut_bytes - text.size();
        if (room == 0) {
            // A header that understated the size: one byte more tells a cut part.
            if (report_cut && zip_fread(file.get(), chunk.data(), 1) > 0) {
                none.cut = true;
                return none;
            }
            break;
        }
        const zip_int64_t got =
            zip_fread(file.get(), chunk.data(), std::min<std::uint64_t>(room, chunk.size()));
        if (got < 0)
            return none;  // a damaged stream or a CRC mismatch at its end
        if (got == 0)
            break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
        // Both limits are tested again after each chunk, so the text passes them by one chunk at
        // most before the reading stops.
        if (over_ratio(text.size()))
            return Error(ErrorCode::corrupt_file, ratio_text(name));
        if (impl_->used_bytes + text.size() > budget.total_bytes)
            return Error(ErrorCode::corrupt_file, std::string(too_large_text));
    }
    // The larger of the two is charged, so an entry that declares more than it delivers costs what
    // it declared. This stands before the UTF-8 test, so a text refused there is paid for as well.
    impl_->used_bytes += std::max<std::uint64_t>(text.size(), declared);
    if (!text::is_valid_utf8(text))
        return none;
    PartReading whole;
    whole.text = std::move(text);
    return whole;
}

}  // namespace kavra::docs
