/*
 * Makes ZIP archives as byte strings in two ways: through libzip, with compression and encryption
 * chosen per entry, or by writing the records directly, with stored entries only. The
 * little-endian helpers serve the second way and also patch a finished archive, so that its
 * headers can declare a size the data does not have. The last helpers wrap XML text into a minimal
 * Word package built through libzip.
 */
#pragma once

#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Office packages built in memory by the tests, through libzip's writer.
namespace kavra::docs::test {

struct PackageEntry {
    std::string name;
    std::string data;
    bool stored = false;               // stored as is; otherwise Deflate
    const char* password = nullptr;    // traditional PKWARE encryption
};

inline std::string build_package(const std::vector<PackageEntry>& entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    EXPECT_NE(buffer, nullptr);
    // zip_close gives up the archive's reference to the source. The extra one taken here keeps the
    // written bytes readable afterwards and is dropped by zip_source_free at the end.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const PackageEntry& entry : entries) {
        // The final 0 means that libzip borrows the data and does not free it. The data is read at
        // zip_close, so `entries` must stay unchanged until then.
        zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_GUESS);
        EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 0);
        if (entry.password) {
            EXPECT_EQ(zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE,
                                              entry.password),
                      0)
                << zip_strerror(archive);
        }
    }
    EXPECT_EQ(zip_close(archive), 0);
    std::string bytes;
    zip_stat_t stat;
    zip_stat_init(&stat);
    EXPECT_EQ(zip_source_stat(buffer, &stat), 0);
    EXPECT_EQ(zip_source_open(buffer), 0);
    bytes.resize(static_cast<std::size_t>(stat.size));
    EXPECT_EQ(zip_source_read(buffer, bytes.data(), bytes.size()), static_cast<zip_int64_t>(bytes.size()));
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

// Low byte first, as ZIP records need: 0x1234 is appended as 34 12. Bits above the sixteenth are
// dropped.
inline void append_u16(std::string& bytes, std::uint32_t value)
{
    bytes += static_cast<char>(value & 0xFF);
    bytes += static_cast<char>((value >> 8) & 0xFF);
}

// The low half goes first, so 0x12345678 is appended as 78 56 34 12.
inline void append_u32(std::string& bytes, std::uint32_t value)
{
    append_u16(bytes, value & 0xFFFF);
    append_u16(bytes, value >> 16);
}

// A package of stored entries written record by record: quicker than libzip's writer for the
// thousands of entries a budget test needs.
inline std::string stored_package(const std::vector<std::pair<std::string, std::string>>& entries)
{
    // Local records gather in `bytes` and the directory records apart, since the directory must
    // follow all the data. One entry "a" holding "hi" gives a 33-byte local record, a 47-byte
    // directory and a 22-byte end record, 102 bytes in all.
    std::string bytes;
    std::string directory;
    for (const auto& [name, data] : entries) {
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        // Taken before the header is appended: the directory record must point at the header's
        // first byte.
        const auto offset = static_cast<std::uint32_t>(bytes.size());
        bytes += "PK\x03\x04";
        append_u16(bytes, 20);  // version needed
        append_u16(bytes, 0);   // flags
        append_u16(bytes, 0);   // stored
        append_u32(bytes, 0);   // time and date
        append_u32(bytes, crc);
        // Compressed and uncompressed size, equal because the entry is stored.
        append_u32(bytes, static_cast<std::uint32_t>(data.size()));
        append_u32(bytes, static_cast<std::uint32_t>(data.size()));
        append_u16(bytes, static_cast<std::uint32_t>(name.size()));
        append_u16(bytes, 0);
        bytes += name;
        bytes += data;
        directory += "PK\x01\x02";
        append_u16(directory, 20);  // made by
        append_u16(directory, 20);
        append_u16(directory, 0);
        append_u16(directory, 0);
        append_u32(directory, 0);
        append_u32(directory, crc);
        append_u32(directory, static_cast<std::uint32_t>(data.size()));
        append_u32(directory, static_cast<std::uint32_t>(data.size()));
        append_u16(directory, static_cast<std::uint32_t>(name.size()));
        append_u16(directory, 0);  // extra
        append_u16(directory, 0);  // comment
        append_u16(directory, 0);  // disk
        append_u16(directory, 0);  // internal attributes
        append_u32(directory, 0);  // external attributes
        append_u32(directory, offset);
        directory += name;
    }
    const auto directory_at = static_cast<std::uint32_t>(bytes.size());
    bytes += directory;
    bytes += "PK\x05\x06";
    append_u16(bytes, 0);
    append_u16(bytes, 0);
    // Entries on this disk and in total. Both fields have 16 bits, so a package must stay below
    // 65,535 entries.
    append_u16(bytes, static_cast<std::uint32_t>(entries.size()));
    append_u16(bytes, static_cast<std::uint32_t>(entries.size()));
    append_u32(bytes, static_cast<std::uint32_t>(directory.size()));
    append_u32(bytes, directory_at);
    append_u16(bytes, 0);
    return bytes;
}

// Overwrites four bytes in place, low byte first. The string is not grown, so `at` + 3 must lie
// inside it.
inline void put_u32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Offsets of every record with this four-byte signature.
inline std::vector<std::size_t> records(const std::string& bytes, const char* signature)
{
    std::vector<std::size_t> found;
    // A plain byte search that moves on one byte after each hit, so entry names and data must not
    // contain the signature themselves.
    for (std::size_t at = bytes.find(signature, 0, 4); at != std::string::npos; at = bytes.find(signature, at + 1, 4))
        found.push_back(at);
    return found;
}

// Rewrites the uncompressed size of every entry, in the local headers and the central directory.
inline void declare_size(std::string& bytes, std::uint32_t size)
{
    // The uncompressed size sits 22 bytes into a local header (4 + 2 + 2 + 2 + 4 + 4 + 4) and,
    // after the additional made-by field, 24 bytes into a directory record. The compressed sizes
    // and the data stay as they were.
    for (std::size_t at : records(bytes, "PK\x03\x04"))
        put_u32(bytes, at + 22, size);
    for (std::size_t at : records(bytes, "PK\x01\x02"))
        put_u32(bytes, at + 24, size);
}

// `body` goes in unescaped, so it must already be well-formed XML, such as paragraph() gives for
// text without markup characters.
inline std::string word_document(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
           + body + "</w:body></w:document>";
}

inline std::string word_package(const std::string& body)
{
    return build_package({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", word_document(body)}});
}

// A paragraph of runs, one per text.
inline std::string paragraph(const std::string& text)
{
    return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

}  // namespace kavra::docs::test
