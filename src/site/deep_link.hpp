#pragma once

#include <optional>
#include <string>

namespace kavra {
class Url;
}

namespace kavra::site {

// The front-end path a link of the program's own scheme opens: "kavra://open/c/abc" and
// "kavra:open/c/abc" open "/c/abc", "kavra://settings?tab=a" opens "/settings?tab=a". None for
// another scheme, and for a path with any character other than ASCII letters, digits and
// "/-_.?=&%#": the path reaches the front end's router as it is.
std::optional<std::string> parse_deep_link(const Url& url);

}  // namespace kavra::site
