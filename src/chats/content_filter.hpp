#pragma once

#include <memory>
#include <string>
#include <string_view>

// A quick first look at a chat file during a search: it tells the files that cannot match
// from the ones that may, without reading the file's records. It may say "may match" for a
// file that does not; it never says "cannot" for one that does. It works on the file as a
// whole: escapes decoded, lower-cased as one text. Every string of a readable line stands
// between quotation marks that are not escaped, so each message's content is lower-cased here
// in the same context as on its own, and its lower-cased form is part of the whole.
namespace kavra::chats {

class ContentFilter {
public:
    // `lowered_needle`: the query after full lower-casing, not empty.
    explicit ContentFilter(std::string lowered_needle);
    ~ContentFilter();
    ContentFilter(const ContentFilter&) = delete;
    ContentFilter& operator=(const ContentFilter&) = delete;

    // False when no string in `file_bytes`, lower-cased, contains the needle.
    bool may_match(std::string_view file_bytes);

private:
    struct CaseMap;
    std::string needle_;
    std::unique_ptr<CaseMap> case_map_;
    std::string decoded_;
    std::string lowered_;
};

}  // namespace kavra::chats
