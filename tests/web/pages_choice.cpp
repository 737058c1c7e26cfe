// The front end of the test build's switched-on program (kavra-fixture): it links two tables,
// the test pages and the real pages, each compiled under a name of its own, and this answers the
// back end's one question for "the" table. The live window checks script the test pages; the
// front-end checks that need a test switch (a scripted site through KAVRA_SITE) ask for the
// real pages with KAVRA_PAGES=real. The choice is read once: the table never changes while the
// program runs, and the pages' security policy carries that table's script hashes.

#include <cstdlib>
#include <string_view>

#include "app/assets.hpp"

namespace kavra::app {

const AssetTable& fixture_pages();
const AssetTable& real_pages();

const AssetTable& embedded_assets()
{
    static const AssetTable& chosen = []() -> const AssetTable& {
        const char* pages = std::getenv("KAVRA_PAGES");
        return pages && std::string_view(pages) == "real" ? real_pages() : fixture_pages();
    }();
    return chosen;
}

}  // namespace kavra::app
