#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/walk/glob_pattern.hpp"

// The rules of one ignore file (".gitignore", ".ignore", ".git/info/exclude", the global
// excludes file) and of a caller's override globs, with git's semantics.
namespace kavra::walk {

// What the rules say of one path: nothing, leave it out, or keep it.
enum class IgnoreMatch { none, ignore, keep };

class IgnoreRules {
public:
    // The lines of an ignore file: "#" comments and blank lines skipped; "\#" and "\!" literal;
    // "!" keeps what earlier lines left out; a trailing "/" applies the line to folders only; a
    // "/" before the end anchors the line at the file's folder, otherwise it matches a name at
    // any depth; trailing blanks dropped unless escaped with "\". Lines that do not compile are
    // skipped, as git skips them.
    static IgnoreRules parse(std::string_view text);

    // A caller's globs with the same syntax, meaning inverted: a glob keeps what it matches, a
    // "!glob" leaves it out, and while any keeping glob exists a file that matches none is left
    // out (folders are only left out by a "!" glob). Fails on the first glob that does not
    // compile, with the matcher's message.
    static Result<IgnoreRules> overrides(const std::vector<std::string>& globs);

    // `path` is relative to the rules' folder, "/"-separated; `name` is its last component.
    // The last matching line decides.
    IgnoreMatch match(std::string_view path, std::string_view name, bool is_dir) const;

    bool empty() const { return rules_.empty(); }

private:
    struct Rule {
        GlobPattern glob;
        bool negated = false;
        bool dir_only = false;
        bool name_only = false;  // no "/" inside: matched against the last component
    };
    std::vector<Rule> rules_;
    bool override_ = false;
    bool any_keep_ = false;

    static Result<Rule> parse_line(std::string_view line);
};

}  // namespace kavra::walk
