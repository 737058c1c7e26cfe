#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// The file types behind Grep's `type` field: language names and their file-name globs.
namespace kavra::agent {

// The globs of a type text such as "ts", "*.rs, go" or "vue": tokens split at blanks and
// ",;{|}", each without leading "*" and ".", lower-cased; "all" and "any" add nothing; an alias
// ("golang", "yml", …) stands for its type; a type name gives its globs, any other token of at
// most 16 ASCII letters, digits, "-" or "_" the extension glob "*.{token}". Each glob once, in
// order. Fails, naming the whole trimmed text, on a token that is neither.
Result<std::vector<std::string>> file_type_matcher(std::string_view text);

}  // namespace kavra::agent
