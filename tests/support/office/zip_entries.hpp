/*
 * Opens a ZIP held in memory read-only and reports the metadata, raw compressed bytes and extra
 * fields of its entries, so that two archives can be compared entry by entry. zip_entry_facts
 * collects the records and find_entry picks one by name. zip_entry_text is a separate path that
 * does inflate, for checking an entry's content.
 */
#pragma once

#include <zip.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

// What a ZIP archive stores for each entry, read through libzip without inflating anything:
// for checking that a rewrite carried an entry over as it was.
namespace kavra::docs::test {

struct ZipEntryFacts {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::time_t mtime = 0;
    std::uint8_t made_by = 0;
    std::uint32_t attributes = 0;
    std::string compressed;  // the stored data as it is in the archive
    std::string comment;
    // Extra fields (id -> data) of the local header and of the central directory, as libzip
    // gives them apart from the ones it manages itself.
    std::map<std::uint16_t, std::string> local_extra;
    std::map<std::uint16_t, std::string> central_extra;

    // Compares the compressed bytes too, so an entry that was inflated and compressed again can
    // differ even though its content is the same.
    bool operator==(const ZipEntryFacts&) const = default;
};

// Lets GoogleTest print the facts when a comparison fails. made_by, the comment and the compressed
// bytes are left out and extra fields appear as counts, so two unequal records can print alike.
inline std::ostream& operator<<(std::ostream& out, const ZipEntryFacts& facts)
{
    return out << facts.name << " method " << facts.method << " crc " << facts.crc << " size " << facts.size
               << " mtime " << facts.mtime << " attributes " << facts.attributes << " extra "
               << facts.local_extra.size() << "/" << facts.central_extra.size();
}

// `where` picks the local or the central copy of the fields. An id that occurs twice keeps its
// last data, and a count of -1 from libzip skips the loop and gives an empty map.
inline std::map<std::uint16_t, std::string> zip_extra_fields(zip_t* archive, zip_uint64_t index, zip_flags_t where)
{
    std::map<std::uint16_t, std::string> fields;
    const zip_int16_t count = zip_file_extra_fields_count(archive, index, where);
    for (zip_int16_t i = 0; i < count; ++i) {
        zip_uint16_t id = 0;
        zip_uint16_t length = 0;
        const zip_uint8_t* data =
            zip_file_extra_field_get(archive, index, static_cast<zip_uint16_t>(i), &id, &length, where);
        if (data)
            fields[id] = std::string(reinterpret_cast<const char*>(data), length);
    }
    return fields;
}

// Every entry of `bytes` in stored order.
inline std::vector<ZipEntryFacts> zip_entry_facts(const std::string& bytes)
{
    std::vector<ZipEntryFacts> entries;
    zip_error_t error;
    zip_error_init(&error);
    // libzip borrows `bytes` without copying, which works because the archive is discarded before
    // this returns.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!archive) {
        // A successful open hands the source over to the archive; after a failed one it is still
        // the caller's to free. Passing null is allowed.
        zip_source_free(source);
        return entries;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        ZipEntryFacts facts;
        zip_stat_t stat;
        zip_stat_init(&stat);
        EXPECT_EQ(zip_stat_index(archive, index, ZIP_FL_UNCHANGED, &stat), 0);
        facts.name = stat.name;
        facts.method = stat.comp_method;
        facts.crc = stat.crc;
        facts.size = stat.size;
        facts.mtime = stat.mtime;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, index, 0, &system, &attributes);
        facts.made_by = system;
        facts.attributes = attributes;
        zip_uint32_t comment_length = 0;
        // ZIP_FL_ENC_RAW returns the comment's bytes without converting them to UTF-8, so a
        // changed encoding shows up as a difference.
        if (const char* comment = zip_file_get_comment(archive, index, &comment_length, ZIP_FL_ENC_RAW))
            facts.comment.assign(comment, comment_length);
        facts.local_extra = zip_extra_fields(archive, index, ZIP_FL_LOCAL);
        facts.central_extra = zip_extra_fields(archive, index, ZIP_FL_CENTRAL);
        // ZIP_FL_COMPRESSED reads the bytes as they lie in the archive, so the expected length is
        // comp_size, not size.
        if (zip_file_t* file = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED)) {
            facts.compressed.resize(stat.comp_size);
            const zip_int64_t got = zip_fread(file, facts.compressed.data(), facts.compressed.size());
            EXPECT_EQ(got, static_cast<zip_int64_t>(stat.comp_size)) << facts.name;
            zip_fclose(file);
        } else {
            ADD_FAILURE() << "cannot open " << facts.name << ": " << zip_strerror(archive);
        }
        // Pushed even when a step above failed, so positions still match the archive's order.
        entries.push_back(std::move(facts));
    }
    // Closes the archive without writing anything and frees the source with it.
    zip_discard(archive);
    return entries;
}

// The first match wins, and null means none. The pointer leads into `entries`, so that vector must
// outlive it and stay unchanged; a temporary would leave it dangling.
inline const ZipEntryFacts* find_entry(const std::vector<ZipEntryFacts>& entries, const std::string& name)
{
    for (const ZipEntryFacts& facts : entries)
        if (facts.name == name)
            return &facts;
    return nullptr;
}

// The text of one entry, inflated; empty when it is missing.
inline std::string zip_entry_text(const std::string& bytes, const std::string& name)
{
    // Also stays empty when the archive cannot be opened or the read fails, and no test failure is
    // recorded, so an empty result alone does not prove that the entry is missing.
    std::string text;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        return text;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat(archive, name.c_str(), 0, &stat) == 0) {
        if (zip_file_t* file = zip_fopen(archive, name.c_str(), 0)) {
            // Makes room for the inflated size; after the read the text is cut to what really
            // came, or to nothing when zip_fread returns -1.
            text.resize(stat.size);
            const zip_int64_t got = zip_fread(file, text.data(), text.size());
            text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
            zip_fclose(file);
        }
    }
    zip_discard(archive);
    return text;
}

}  // namespace kavra::docs::test
