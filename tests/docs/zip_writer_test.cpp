/*
 * Writes archives with write_zip and checks them from two sides: read back through OfficeZip, and
 * examined by the unzip and zipinfo programs, which must be installed. Entry order, content,
 * compression, permissions and dates are all compared. A second test checks that a failure inside
 * libzip comes back as an error with its message.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "docs/office_zip.hpp"
#include "docs/zip_writer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace kavra::docs {
namespace {

using kavra::test::run_program;

TEST(ZipWriter, EntriesInOrderDeflatedDatedAndReadable)
{
    // 2024-03-05 14:07:36 in local time: even seconds survive the DOS form.
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 14;
    local.tm_min = 7;
    local.tm_sec = 36;
    // A negative value lets mktime work out whether daylight saving time applies.
    local.tm_isdst = -1;
    const auto written = std::chrono::system_clock::from_time_t(std::mktime(&local));

    const std::string big(200'000, 'z');
    // The names are out of alphabetical order to show that nothing sorts them. The list also
    // covers a Cyrillic name, a large part and an empty one.
    const std::vector<ZipPart> parts = {{"z.xml", "last name first"}, {"a/отчёт.xml", "кириллица"}, {"big.txt", big}, {"empty", ""}};
    auto bytes = write_zip(parts, written);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_LT(bytes->size(), 10'000u);  // the repeated text is compressed

    auto zip = OfficeZip::open(*bytes);
    ASSERT_TRUE(zip) << zip.error().message;
    EXPECT_EQ(zip->entry_names(), (std::vector<std::string>{"z.xml", "a/отчёт.xml", "big.txt", "empty"}));
    EXPECT_EQ(zip->read_part("a/отчёт.xml").value(), "кириллица");
    EXPECT_EQ(zip->read_part("big.txt").value(), big);

    kavra::test::TempDir dir;
    const auto file = dir.path() / "out.zip";
    kavra::test::write_file(file, *bytes);
    // unzip -t unpacks every entry and checks its CRC.
    auto tested = run_program({"unzip", "-t", file.string()}, dir.path());
    EXPECT_EQ(tested.status, 0) << tested.output;
    auto names = run_program({"zipinfo", "-1", file.string()}, dir.path());
    EXPECT_EQ(names.output, "z.xml\na/отчёт.xml\nbig.txt\nempty\n");
    // Each entry a Unix regular file 0644, Deflate, dated as asked.
    auto listing = run_program({"zipinfo", "-T", file.string()}, dir.path());
    std::size_t lines = 0;
    // Finds each entry by its permission string and cuts the line from there to the line end. The
    // search goes on one character past the last hit, so it always moves forward.
    for (std::size_t at = listing.output.find("-rw-r--r--"); at != std::string::npos;
         at = listing.output.find("-rw-r--r--", at + 1)) {
        const std::string line = listing.output.substr(at, listing.output.find('\n', at) - at);
        EXPECT_NE(line.find(" unx "), std::string::npos) << line;
        // defN is Deflate at its normal level. The empty entry must show it too.
        EXPECT_NE(line.find(" defN "), std::string::npos) << line;
        EXPECT_NE(line.find(" 20240305.140736 "), std::string::npos) << line;
        ++lines;
    }
    // Without this count, a listing with no matching line would skip the loop and pass.
    EXPECT_EQ(lines, parts.size()) << listing.output;
}

TEST(ZipWriter, LibzipRefusalIsTheText)
{
    // Two entries of one name: libzip refuses the second, and its own text is the failure.
    auto bytes = write_zip({{"a.xml", "1"}, {"a.xml", "2"}}, std::chrono::system_clock::now());
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message, "File already exists");
}

}  // namespace
}  // namespace kavra::docs
