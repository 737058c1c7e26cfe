#include "docs/edit/cell_replace.hpp"

namespace kavra::docs {

Result<std::string> replace_xlsx_text(std::string_view, std::string_view, std::string_view, bool)
{
    return Error("правка книг Excel пока недоступна");
}

}  // namespace kavra::docs
