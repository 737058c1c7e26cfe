#include "docs/edit/package.hpp"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

namespace kavra::docs {

namespace {

constexpr std::string_view broken_markup_prefix = "правка испортила разметку документа";
constexpr std::string_view unchanged_suffix = " — документ не изменён";

// --- check_edited_xml ---

struct EditedXmlDepth {
    std::size_t open = 0;
};

void XMLCALL edited_xml_start(void* data, const XML_Char*, const XML_Char**)
{
    ++static_cast<EditedXmlDepth*>(data)->open;
}

void XMLCALL edited_xml_end(void* data, const XML_Char*)
{
    auto* depth = static_cast<EditedXmlDepth*>(data);
    if (depth->open > 0)
        --depth->open;
}

struct EditedXmlParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

std::string broken_markup_text(std::string_view why)
{
    return std::string(broken_markup_prefix) + " (" + std::string(why) + ")" + std::string(unchanged_suffix);
}

// --- rewrite_zip ---

struct RewriteArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct RewriteSourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

std::string zip_archive_error_text(zip_t* archive)
{
    const char* text = zip_error_strerror(zip_get_error(archive));
    return text ? text : "ZIP error";
}

std::string zip_source_error_text(zip_source_t* source)
{
    const char* text = zip_error_strerror(zip_source_error(source));
    return text ? text : "ZIP error";
}

// 1980-01-01 00:00 in MS-DOS form: the earliest time a ZIP entry can carry.
constexpr zip_uint16_t dos_epoch_time = 0;
constexpr zip_uint16_t dos_epoch_date = (0 << 9) | (1 << 5) | 1;

// Gives the replaced entry its source entry's modification time. libzip reports the stored
// MS-DOS time as local time; `zip_file_set_mtime` turns it back the same way. A time before
// 1980 (a zeroed date field reads as November 1979) cannot be carried.
bool carry_entry_time(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat)
{
    if (stat.valid & ZIP_STAT_MTIME) {
        std::tm local{};
        if (localtime_r(&stat.mtime, &local) && local.tm_year >= 80 && local.tm_year <= 207)
            return zip_file_set_mtime(archive, index, stat.mtime, 0) == 0;
    }
    return zip_file_set_dostime(archive, index, dos_epoch_time, dos_epoch_date, 0) == 0;
}

// The writable source's bytes after `zip_close` wrote the new archive into it.
Result<std::string> read_written_source(zip_source_t* source)
{
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(source, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return Error(ErrorCode::failed, zip_source_error_text(source));
    if (zip_source_open(source) != 0)
        return Error(ErrorCode::failed, zip_source_error_text(source));
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t got = zip_source_read(source, bytes.data(), bytes.size());
    zip_source_close(source);
    if (got < 0 || static_cast<std::size_t>(got) != bytes.size())
        return Error(ErrorCode::failed, zip_source_error_text(source));
    return bytes;
}

}  // namespace

std::string apply_xml_edits(std::string_view part, std::vector<XmlEdit> edits)
{
    // Applying from the highest start down (the larger end first on one start) gives the same
    // text as copying the part front to back with the edits in ascending start and, on one
    // start, ascending end: an insertion there comes out in front of the replaced element. The
    // copy moves the part's bytes once instead of once per edit.
    std::stable_sort(edits.begin(), edits.end(), [](const XmlEdit& a, const XmlEdit& b) {
        if (a.start != b.start)
            return a.start < b.start;
        return a.end < b.end;
    });
    std::size_t extra = 0;
    for (const XmlEdit& edit : edits)
        extra += edit.text.size();
    std::string out;
    out.reserve(part.size() + extra);
    std::size_t at = 0;
    for (const XmlEdit& edit : edits) {
        const std::size_t start = std::min(edit.start, part.size());
        const std::size_t end = std::clamp(edit.end, start, part.size());
        if (start >= at)
            out.append(part.substr(at, start - at));
        out.append(edit.text);
        at = std::max(at, end);
    }
    if (at < part.size())
        out.append(part.substr(at));
    return out;
}

std::optional<std::string> check_edited_xml(std::string_view part)
{
    std::unique_ptr<XML_ParserStruct, EditedXmlParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser)
        return broken_markup_text("out of memory");
    XML_Parser p = parser.get();
    EditedXmlDepth depth;
    XML_SetUserData(p, &depth);
    XML_SetElementHandler(p, &edited_xml_start, &edited_xml_end);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

    // The whole text first without telling expat it is all: an element left open is then
    // reported by the depth, before expat's own end-of-input check words it as its error.
    constexpr std::size_t slice_bytes = 1 << 30;
    std::size_t at = 0;
    while (at < part.size()) {
        const std::size_t length = std::min(slice_bytes, part.size() - at);
        if (XML_Parse(p, part.data() + at, static_cast<int>(length), XML_FALSE) != XML_STATUS_OK)
            return broken_markup_text(XML_ErrorString(XML_GetErrorCode(p)));
        at += length;
    }
    if (depth.open != 0)
        return std::string(broken_markup_prefix) + std::string(unchanged_suffix);
    if (XML_Parse(p, "", 0, XML_TRUE) != XML_STATUS_OK)
        return broken_markup_text(XML_ErrorString(XML_GetErrorCode(p)));
    return std::nullopt;
}

Result<std::string> rewrite_zip(std::string_view source, const ReplacedParts& replaced,
                                const std::vector<std::string>& removed)
{
    // The reader's own opening decides what is a package, with its entry budget and texts.
    {
        auto readable = OfficeZip::open(source);
        if (!readable)
            return std::move(readable).error();
    }

    // libzip writes the new archive into the source it was opened from, so it gets a copy of
    // its own: the caller's bytes stay as they are, whatever libzip does with its buffer.
    void* copy = std::malloc(std::max<std::size_t>(source.size(), 1));
    if (!copy)
        return Error(ErrorCode::failed, "не хватило памяти для записи документа");
    std::memcpy(copy, source.data(), source.size());
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(copy, source.size(), 1, &error);
    if (!buffer) {
        std::free(copy);
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return Error(ErrorCode::failed, std::move(why));
    }
    std::unique_ptr<zip_source_t, RewriteSourceFree> owned_buffer(buffer);
    zip_t* opened = zip_open_from_source(buffer, 0, &error);
    if (!opened) {
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return Error(ErrorCode::corrupt_file, std::string(not_office_text), std::move(why));
    }
    zip_error_fini(&error);
    // The archive now holds the source; one more reference keeps it for reading back after
    // `zip_close` has released the archive's.
    zip_source_keep(buffer);
    std::unique_ptr<zip_t, RewriteArchiveDiscard> archive(opened);

    const std::set<std::string_view> removed_names(removed.begin(), removed.end());
    const zip_int64_t entries = zip_get_num_entries(opened, 0);
    // Replaced texts are handed to libzip without a copy: `replaced` outlives `zip_close`.
    for (zip_int64_t signed_index = 0; signed_index < entries; ++signed_index) {
        const auto index = static_cast<zip_uint64_t>(signed_index);
        const char* raw_name = zip_get_name(opened, index, ZIP_FL_ENC_GUESS);
        if (!raw_name)
            continue;
        const std::string_view name(raw_name);
        if (removed_names.contains(name)) {
            if (zip_delete(opened, index) != 0)
                return Error(ErrorCode::failed, zip_archive_error_text(opened));
            continue;
        }
        const auto text = replaced.find(std::string(name));
        if (text == replaced.end())
            continue;  // copied raw by zip_close
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(opened, index, 0, &stat) != 0)
            return Error(ErrorCode::failed, zip_archive_error_text(opened));
        zip_source_t* data = zip_source_buffer(opened, text->second.data(), text->second.size(), 0);
        if (!data)
            return Error(ErrorCode::failed, zip_archive_error_text(opened));
        if (zip_file_replace(opened, index, data, 0) != 0) {
            zip_source_free(data);
            return Error(ErrorCode::failed, zip_archive_error_text(opened));
        }
        const zip_int32_t method = (stat.valid & ZIP_STAT_COMP_METHOD) ? static_cast<zip_int32_t>(stat.comp_method)
                                                                       : ZIP_CM_DEFLATE;
        // libzip drops a level given with the entry's own method and then deflates at 9, several
        // times slower than the level 6 Office writes; its "default" method is Deflate too and
        // keeps the level.
        const bool deflated = method == ZIP_CM_DEFLATE;
        if (zip_set_file_compression(opened, index, deflated ? ZIP_CM_DEFAULT : method, deflated ? 6 : 0) != 0)
            return Error(ErrorCode::failed, zip_archive_error_text(opened));
        if (!carry_entry_time(opened, index, stat))
            return Error(ErrorCode::failed, zip_archive_error_text(opened));
    }

    if (zip_close(opened) != 0)
        return Error(ErrorCode::failed, zip_archive_error_text(opened));
    archive.release();  // zip_close freed it
    return read_written_source(buffer);
}

Result<std::optional<std::string>> read_part_for_edit(OfficeZip& zip, std::string_view name)
{
    auto reading = zip.read_part_reporting_cut(name);
    if (!reading)
        return std::move(reading).error();
    if (reading->cut)
        return Error(ErrorCode::failed,
                     std::string(name) + ": часть документа больше 64 МБ — правка не поддерживается");
    return std::move(reading->text);
}

}  // namespace kavra::docs
