#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "docs/edit/package.hpp"

// Setting cells of an Excel book by address, in place.
namespace kavra::docs {

// The value written into one cell.
struct CellValue {
    enum class Kind { number, boolean, text, formula, null };
    Kind kind = Kind::null;
    // number: the text of the value element; text: the text shown; formula: without its "=".
    std::string text;
    bool truth = false;  // boolean

    static CellValue number(std::string text) { return {Kind::number, std::move(text), false}; }
    static CellValue boolean(bool truth) { return {Kind::boolean, {}, truth}; }
    static CellValue plain_text(std::string text) { return {Kind::text, std::move(text), false}; }
    static CellValue formula(std::string text) { return {Kind::formula, std::move(text), false}; }
    static CellValue null() { return {}; }
};

// The book `bytes` with the cells of `cells` ({"B3": 42, "Лист1!B4": "=SUM(B2:B3)"}) set, each
// replaced cell keeping its style; the calculation chain dropped and a full recalculation asked
// for on load. Every key and value is checked before any sheet is read; the first faulty key in
// byte order decides the error. Fails with the Russian text the Edit tool returns. Blocks; pure.
Result<std::string> edit_xlsx_cells(std::string_view bytes, const Json& cells);

// One `c` element with attributes r, s, t in that order and no white space: a number as `<v>`,
// a boolean as t="b", a text inline (t="inlineStr"), a formula as `<f>` with no cached value, a
// null as an empty element keeping the style, or nothing at all when there is no style.
std::string cell_xml(std::uint32_t column, std::uint32_t row, const std::optional<std::string>& style,
                     const CellValue& value);

// Whether the sheets among the edited parts still hold their formulas' cached results.
enum class EditedSheets { with_results, results_dropped };

// The package with the edited parts `replaced`, without `xl/calcChain.xml` (and its relationship
// and content-type override), without the cached result (`v`, and the `t` typing it) of any
// formula cell on any sheet (the edited ones too, unless `edited_sheets` says the edit dropped
// them already), and with `calcPr fullCalcOnLoad="1"` in the workbook so the book is
// recalculated when opened. A sheet part larger than an edit reads whole keeps its results.
// Every changed part is checked before the package is rebuilt. Fails with the package's or the
// check's text. Blocks; pure.
Result<std::string> drop_calc_chain(std::string_view bytes, ReplacedParts replaced,
                                    EditedSheets edited_sheets = EditedSheets::with_results);

// A JSON number as the value text of a cell: integers plain ("42", "-7"); other numbers in the
// shortest form that reads back, whole ones with ".0", plain from 1e-5 to below 1e16 and with an
// exponent without "+" otherwise ("2.0", "0.001", "1e16", "1.5e-7"). `number` is a number.
std::string json_number_text(const Json& number);

}  // namespace kavra::docs
