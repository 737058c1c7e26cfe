#include "docs/edit/cells.hpp"

namespace kavra::docs {

Result<std::string> edit_xlsx_cells(std::string_view, const Json&)
{
    return Error("правка книг Excel пока недоступна");
}

}  // namespace kavra::docs
