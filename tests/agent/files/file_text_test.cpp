/*
 * Checks the small helpers that the file tools build on: decoding bytes to text, digests, Russian
 * number forms, trigram similarity, hints for missing paths and document kinds by extension. Three
 * of the tests walk a table of rows, and SCOPED_TRACE names the row that failed. The hint test
 * alone creates files, and its later steps rely on the files made by the earlier ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/tools/files/file_text.hpp"
#include "agent/tools/files/missing_path_hint.hpp"
#include "agent/tools/files/trigrams.hpp"
#include "core/digest.hpp"
#include "docs/doc_kind.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

TEST(DecodeTextFile, ByteOrderMarkNulWindowAndInvalidBytes)
{
    const std::string bom = "\xEF\xBB\xBF";
    struct Row {
        const char* name;
        std::string bytes;
        bool ok;
        std::string text;
    };
    // These two pin the edge of the NUL check, which counts from after the mark: 8191 letters put
    // the NUL at byte 8192, still inside the window, and one letter more puts it at 8193, outside.
    // Counting the mark's three bytes would shift both cases.
    std::string nul_at_8192 = bom + std::string(8191, 'a') + '\0';
    std::string nul_at_8193 = bom + std::string(8192, 'a') + '\0' + "b";
    // The literal "a\xFF" "b" is split because a hex escape would otherwise swallow the b. The
    // UTF-16 row passes its length, since a plain C string would end at the first NUL.
    const Row rows[] = {
        {"only the mark", bom, true, ""},
        {"mark dropped", bom + "x", true, "x"},
        {"NUL at byte 8192 after the mark", nul_at_8192, false, ""},
        {"NUL at byte 8193 stays", nul_at_8193, true, std::string(8192, 'a') + '\0' + "b"},
        {"invalid bytes replaced", "a\xFF" "b", true, "a\xEF\xBF\xBD" "b"},
        {"UTF-16 text refused", std::string("a\0b\0", 4), false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto text = decode_text_file("/p/f.txt", row.bytes);
        ASSERT_EQ(text.has_value(), row.ok);
        if (row.ok)
            EXPECT_EQ(*text, row.text);
        else
            EXPECT_EQ(text.error().message, "/p/f.txt — не текстовый файл");
    }
    // Unlike decode_text_file, this reports what it found: bytes that are not UTF-8 still give a
    // result, with valid_utf8 cleared.
    auto cp1251 = decode_file_bytes("f", "\xCF\xF0\xE8\xE2\xE5\xF2");
    ASSERT_TRUE(cp1251);
    EXPECT_FALSE(cp1251->valid_utf8);
    auto marked = decode_file_bytes("f", bom + "да");
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->has_bom);
    EXPECT_TRUE(marked->valid_utf8);
}

TEST(Sha256Hex, KnownDigests)
{
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Plural, RussianForms)
{
    struct Row {
        std::uint64_t n;
        const char* word;
    };
    // The last two digits decide before the last one: 111 ends in 11 and takes the "many" form
    // although it also ends in 1, while 102 ends in 02 and takes the "few" form.
    const Row rows[] = {{1, "строка"}, {21, "строка"}, {11, "строк"}, {2, "строки"}, {24, "строки"},
                        {12, "строк"}, {14, "строк"}, {5, "строк"}, {0, "строк"}, {111, "строк"}, {102, "строки"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.n);
        EXPECT_EQ(plural(row.n, "строка", "строки", "строк"), row.word);
    }
}

TEST(Trigrams, SetsAndScores)
{
    // White space at the ends is trimmed first, so "  abcd " leaves only abc and bcd. Text shorter
    // than three characters counts as one trigram, but blank text gives none.
    EXPECT_TRUE(trigram_set("   ").empty());
    EXPECT_EQ(trigram_set("ab").size(), 1u);
    EXPECT_EQ(trigram_set("  abcd ").size(), 2u);
    EXPECT_EQ(trigram_set("aaaa").size(), 1u);  // duplicates collapse
    // FNV-1a of the code points of "a": (2166136261 ^ 0x61) * 16777619 mod 2^32.
    EXPECT_EQ(trigram_set("a"), std::vector<std::uint32_t>{0xE40C292Cu});
    // Cyrillic counts by characters, not bytes: three letters give one trigram.
    EXPECT_EQ(trigram_set("дом").size(), 1u);
    // Only the first 2,000 characters count.
    EXPECT_EQ(trigram_set(std::string(1000, 'a') + std::string(1000, 'b') + "xyz"),
              trigram_set(std::string(1000, 'a') + std::string(1000, 'b')));

    const auto empty = trigram_set("");
    const auto abc = trigram_set("abcdef");
    // Two empty sets count as equal; the plain ratio would be 0/0 here.
    EXPECT_EQ(trigram_similarity(empty, empty, false), 1.0);
    EXPECT_EQ(trigram_similarity(abc, empty, false), 0.0);
    EXPECT_EQ(trigram_similarity(abc, abc, false), 1.0);
    const auto part = trigram_set("abcd");  // 2 of abcdef's 4 trigrams
    // The plain score is twice the shared trigrams over the sum of both sizes: 2 * 2 / (4 + 2),
    // about 0.667. With the flag set, the same pair, where one set lies wholly inside the other,
    // scores 0.85.
    EXPECT_NEAR(trigram_similarity(abc, part, false), 2.0 * 2 / 6, 1e-12);
    EXPECT_NEAR(trigram_similarity(abc, part, true), 0.85, 1e-12);
}

TEST(MissingPathHint, SimilarNamesAndMissingFolders)
{
    test::TempDir dir;
    test::write_file(dir / "README.md", "x");
    test::write_file(dir / "notes.txt", "x");
    test::write_file(dir / "main.cpp", "x");
    EXPECT_EQ(missing_path_hint(dir / "Readme.md"), " — рядом есть похожие: README.md");
    EXPECT_EQ(missing_path_hint(dir / "no" / "such" / "f.txt"),
              " — папки " + (dir / "no" / "such").string() + " нет; ближайшая существующая — " + dir.path().string());
    EXPECT_EQ(missing_path_hint(dir / "zzzzqqq"), "");
    // A longer name that holds a file's stem ("main") is related.
    EXPECT_EQ(missing_path_hint(dir / "main_window.cpp"), " — рядом есть похожие: main.cpp");
    // At most five names, best first.
    for (int i = 0; i < 7; ++i)
        test::write_file(dir / ("report" + std::to_string(i) + ".txt"), "x");
    // The seven report files are equally close to the wanted name, so the tie falls to name order
    // and report5 and report6 drop out.
    const std::string many = missing_path_hint(dir / "report.txt");
    EXPECT_EQ(many, " — рядом есть похожие: report0.txt, report1.txt, report2.txt, report3.txt, report4.txt");
}

TEST(DocKind, ExtensionsWithoutRegardToCase)
{
    using docs::DocKind;
    struct Row {
        const char* path;
        std::optional<DocKind> kind;
    };
    // Only the last extension counts, so a.pdf.txt has no kind, and a name that is just ".docx"
    // has no extension at all. An invalid byte in the extension gives no kind rather than an
    // error.
    const Row rows[] = {
        {"/a/b.DOCX", DocKind::docx}, {"b.xlsm", DocKind::xlsx}, {"b.xlsx", DocKind::xlsx},
        {"b.Pptx", DocKind::pptx},   {"x.pdf", DocKind::pdf},   {".docx", std::nullopt},
        {"docx", std::nullopt},      {"a.doc", std::nullopt},   {"a.pdf.txt", std::nullopt},
        {"a.\xFF", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(docs::doc_kind(row.path), row.kind);
    }
}

}  // namespace
}  // namespace kavra::agent
