#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/text.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

// The independent readers the Office tests check files with: Debian's python3-docx and
// python3-openpyxl through the scripts beside this header, and pdftotext.
namespace kavra::test {

inline const std::filesystem::path office_support_dir =
    std::filesystem::path(KAVRA_TEST_SOURCE_DIR) / "support" / "office";
// Debian's interpreter, which has the packaged readers (another python3 may come first on PATH).
inline const char* const office_python = "/usr/bin/python3";

// What the reader script `script` (check_docx.py, check_xlsx.py) makes of `file`: the JSON it
// writes to `file` + ".json".
inline Json office_read_back(const std::string& script, const std::filesystem::path& file,
                             const std::filesystem::path& scratch)
{
    const std::filesystem::path out = file.string() + ".json";
    auto ran = run_program({office_python, (office_support_dir / script).string(), file.string(), out.string()},
                           scratch);
    EXPECT_EQ(ran.status, 0) << ran.output;
    auto json = parse_json(read_file(out));
    EXPECT_TRUE(json) << file;
    return json ? *json : Json();
}

// The words of a PDF, white space collapsed.
inline std::string office_pdf_words(const std::filesystem::path& pdf, const std::filesystem::path& scratch)
{
    const std::filesystem::path text = pdf.string() + ".txt";
    auto ran = run_program({"pdftotext", pdf.string(), text.string()}, scratch);
    EXPECT_EQ(ran.status, 0) << ran.output;
    return text::collapse_whitespace(read_file(text));
}

}  // namespace kavra::test
