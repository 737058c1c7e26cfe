#pragma once

#include <string>

namespace kavra::agent::web {

// The readable text of an HTML page (valid UTF-8 in, valid UTF-8 out): scripts, styles,
// inline SVG, the head and comments removed; a line break for each <br> and for the end of
// each block element; every other tag a space; the common entities decoded once ("&amp;lt;"
// stays "&lt;"); runs of blanks made one space and runs of blank lines one line break; white
// space trimmed at both ends. Linear in the text, whatever it holds: the expressions are RE2,
// compiled once per process.
std::string html_to_text(std::string html);

}  // namespace kavra::agent::web
