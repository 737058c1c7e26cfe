#pragma once

#include <string>

// File names that hold every kind of byte a name may hold but NUL, for the remote listings and
// searches that must bring each back whole: `file` is the name made on disk, `shown` the name
// the answer carries (a byte that is not UTF-8 comes back replaced).
namespace kavra::test {

struct OddName {
    const char* name;
    std::string file;
    std::string shown;
};

inline const OddName odd_names[] = {
    {"a newline", "new\nline.txt", "new\nline.txt"},
    {"a tab", "tab\there.txt", "tab\there.txt"},
    {"quotes", "it's \"q\".txt", "it's \"q\".txt"},
    {"colons and a number", "a:12:b.txt", "a:12:b.txt"},
    {"not UTF-8", "bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
};

}  // namespace kavra::test
