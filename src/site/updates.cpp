#include "site/updates.hpp"

#include <cstdio>

namespace kavra::site {

// FIXME: the release check and its installer are not built yet; until then the menu item
// says so on standard error rather than pretending to look.
void check_updates_from_menu(app::App&)
{
    std::fprintf(stderr, "проверка обновлений пока недоступна\n");
}

}  // namespace kavra::site
