#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

// Setting cells of an Excel book by address, in place.
namespace kavra::docs {

// The book `bytes` with the cells of `cells` ({"B3": 42, "Лист1!B4": "=SUM(B2:B3)"}) set, each
// replaced cell keeping its style; the calculation chain dropped and a full recalculation asked
// for on load. Fails with the Russian text the Edit tool returns. Blocks; pure.
Result<std::string> edit_xlsx_cells(std::string_view bytes, const Json& cells);

}  // namespace kavra::docs
