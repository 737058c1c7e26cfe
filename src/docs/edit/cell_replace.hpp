#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

// Replacing text inside the values of an Excel book's cells, in place.
namespace kavra::docs {

// The book `bytes` with `old_string` replaced by `new_string` in the displayed value of the one
// cell holding it (every occurrence in every cell with `replace_all`), each changed cell written
// again with its style. Fails with the Russian text the Edit tool returns. Blocks; pure.
Result<std::string> replace_xlsx_text(std::string_view bytes, std::string_view old_string,
                                      std::string_view new_string, bool replace_all);

}  // namespace kavra::docs
