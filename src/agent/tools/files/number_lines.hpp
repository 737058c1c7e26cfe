#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The numbered-lines layout of the Read tool, shared by the Write tool's preview.
namespace kavra::agent {

// The lines of a text as Read counts them: split at "\n", a final line without a line feed
// counts, the empty piece after a final line feed does not, and each line loses one trailing
// carriage return.
std::vector<std::string_view> read_lines(std::string_view text);

// One line as "{number:>6}\t{line}\n", the line cut to 2,000 characters and "…".
void append_numbered_line(std::string& out, std::size_t number, std::string_view line);

// Every line of the text from line `skip` + 1 on, numbered from `skip` + 1. No total limit.
std::string number_lines(std::string_view text, std::size_t skip);

}  // namespace kavra::agent
