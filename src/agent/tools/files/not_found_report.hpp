#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The Edit tool's answer when its old text is nowhere in the file: where the file is closest
// to it, shown as Read would show it, and what differs there.
namespace kavra::agent {

// The report for a file's decoded text and the old text as the model sent it. Its cost grows
// with the file's lines times 12 sampled old lines; a text over 5 MiB is not scored. Pure.
std::string not_found_report(std::string_view file_text, std::string_view old_text);

// "без отступа", or the line's leading white space as tabs and other characters
// ("табуляция", "4 пробела", "2 табуляции и пробел").
std::string describe_indentation(std::string_view line);

// Up to 40 characters before character `index` and 60 from it, with "…" where text was left
// out.
std::string text_excerpt(std::string_view text, std::size_t index);

}  // namespace kavra::agent
