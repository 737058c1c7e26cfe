#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavra::http {

// A header value. A sensitive one (an API key, a session cookie) is never written to any
// log, error text or debug output.
struct HeaderValue {
    std::string text;
    bool sensitive = false;

    bool operator==(const HeaderValue&) const = default;
};

struct Header {
    std::string name;
    HeaderValue value;

    bool operator==(const Header&) const = default;
};

// The headers of one request, in the order they were first set. Names are compared without
// regard to ASCII letter case, so one name never appears twice.
class HeaderMap {
public:
    // Sets a header; a header of the same name keeps its place and takes the new value.
    void set(std::string name, HeaderValue value);
    void set(std::string name, std::string text) { set(std::move(name), HeaderValue{std::move(text), false}); }
    // The value of a header, or null.
    const HeaderValue* find(std::string_view name) const;
    // Removes a header; false when there was none.
    bool erase(std::string_view name);

    const std::vector<Header>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

    bool operator==(const HeaderMap&) const = default;

private:
    std::vector<Header> entries_;
};

// Header names are ASCII tokens: letter case is folded for A-Z only.
bool header_name_equals(std::string_view a, std::string_view b);

// True when the text can be sent as a header value: no byte below 0x20 other than a tab,
// and no 0x7F.
bool is_valid_header_value(std::string_view text);

}  // namespace kavra::http
