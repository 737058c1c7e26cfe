#include "core/json.hpp"

#include <optional>
#include <vector>

#include "core/text.hpp"
#include "core/url_encoding.hpp"

namespace kavra {

namespace {

// Lone surrogate escapes are read by rewriting the document before the JSON library reads it
// (the library refuses them): each half becomes this noncharacter followed by the half's four
// hex digits as plain text, and every U+FDD0 the document itself holds becomes the marker
// followed by "fdd0", so that no marker is ever mistaken. The strings read are then turned
// back: a marker with a surrogate value into its WTF-8 bytes, one with "fdd0" into U+FDD0.
constexpr std::string_view kHalfMarker = "\xEF\xB7\x90";  // U+FDD0
constexpr std::string_view kHalfMarkerEscape = "\\ufdd0";

// The code unit of the \uXXXX escape at `at` (the backslash), if it is one.
std::optional<char32_t> escaped_unit(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return std::nullopt;
    char32_t unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_digit_value(text[i]);
        if (digit < 0)
            return std::nullopt;
        unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return unit;
}

bool is_high_surrogate(char32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

void append_marked(std::string& out, char32_t unit)
{
    static constexpr char digits[] = "0123456789abcdef";
    out += kHalfMarkerEscape;
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 0xF];
}

// The document with its lone surrogate escapes marked, or nothing when it has none (then
// marking cannot make it readable). Only string contents are looked at; the rest is copied.
std::optional<std::string> mark_lone_surrogates(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 64);
    bool in_string = false;
    bool marked = false;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (!in_string) {
            in_string = c == '"';
            out += c;
            ++at;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out += c;
            ++at;
        } else if (c == '\\') {
            const auto unit = escaped_unit(text, at);
            if (!unit) {
                // Any other escape is two bytes; a broken one is left for the reader to refuse.
                out += text.substr(at, 2);
                at += 2;
                continue;
            }
            if (is_high_surrogate(*unit)) {
                if (auto next = escaped_unit(text, at + 6); next && is_low_surrogate(*next)) {
                    out += text.substr(at, 12);
                    at += 12;
                    continue;
                }
            }
            if (is_high_surrogate(*unit) || is_low_surrogate(*unit) || *unit == 0xFDD0) {
                marked = marked || *unit != 0xFDD0;
                append_marked(out, *unit);
            } else {
                out += text.substr(at, 6);
            }
            at += 6;
        } else if (text.substr(at).starts_with(kHalfMarker)) {
            append_marked(out, 0xFDD0);
            at += kHalfMarker.size();
        } else {
            out += c;
            ++at;
        }
    }
    if (!marked)
        return std::nullopt;
    return out;
}

void append_three_bytes(std::string& out, char32_t unit)
{
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
}

// Turns the markers of a string read from a marked document back (see above).
void unmark(std::string& text)
{
    std::size_t at = text.find(kHalfMarker);
    if (at == std::string::npos)
        return;
    std::string out(text, 0, at);
    while (at != std::string::npos) {
        std::optional<char32_t> unit;
        const std::size_t digits_at = at + kHalfMarker.size();
        if (digits_at + 4 <= text.size()) {
            char32_t value = 0;
            bool hex = true;
            for (std::size_t i = digits_at; i < digits_at + 4 && hex; ++i) {
                const int digit = hex_digit_value(text[i]);
                hex = digit >= 0;
                value = value * 16 + static_cast<char32_t>(hex ? digit : 0);
            }
            if (hex)
                unit = value;
        }
        std::size_t resume = at + kHalfMarker.size();
        if (unit) {
            append_three_bytes(out, *unit);
            resume = digits_at + 4;
        } else {
            out += kHalfMarker;
        }
        at = text.find(kHalfMarker, resume);
        out.append(text, resume, at == std::string::npos ? std::string::npos : at - resume);
    }
    text = std::move(out);
}

// The code unit of a kept surrogate half that starts at `at`, if one does.
std::optional<char32_t> kept_half_at(std::string_view text, std::size_t at)
{
    if (at + 3 > text.size())
        return std::nullopt;
    const auto b0 = static_cast<unsigned char>(text[at]);
    const auto b1 = static_cast<unsigned char>(text[at + 1]);
    const auto b2 = static_cast<unsigned char>(text[at + 2]);
    if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80)
        return std::nullopt;
    return 0xD000 | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

void append_pointer_token(std::string& out, std::string_view token)
{
    for (char c : token) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
}

// Builds a DOM from SAX events so that the depth limit and the duplicate-key rule apply while
// reading, before anything deep exists in memory. The DOM itself keeps only the last value of
// a repeated key, so repeats are refused or noted as they are read.
template<typename J>
class LimitedDomBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    LimitedDomBuilder(J& root, RepeatedKeys& repeated, JsonReadOptions options, bool marked)
        : root_(root)
        , repeated_(repeated)
        , options_(options)
        , marked_(marked)
    {
    }

    bool null() { return place(J(nullptr)) != nullptr; }
    bool boolean(bool v) { return place(J(v)) != nullptr; }
    bool number_integer(number_integer_t v) { return place(J(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return place(J(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return place(J(v)) != nullptr; }
    bool string(string_t& v)
    {
        if (marked_)
            unmark(v);
        return place(J(std::move(v))) != nullptr;
    }
    // JSON text has no binary values; only other input formats produce them.
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(J::object()); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_object()
    {
        stack_.pop_back();
        return true;
    }
    bool end_array()
    {
        stack_.pop_back();
        return true;
    }

    bool key(string_t& k)
    {
        if (marked_)
            unmark(k);
        Frame& frame = stack_.back();
        if (options_.duplicates == DuplicateKeys::refuse && frame.node->contains(k)) {
            error_ = "duplicate key \"" + k + "\"";
            return false;
        }
        if (frame.noted && frame.node->contains(k))
            repeated_.items.emplace_back(frame.pointer, k);
        pending_key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex)
    {
        if (error_.empty())
            error_ = std::string(ex.what()) + " at byte " + std::to_string(position);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        J* node;
        std::string pointer;  // only for noted levels
        bool noted;
    };

    bool open(J&& container)
    {
        if (stack_.size() >= options_.max_depth) {
            error_ = "nesting deeper than " + std::to_string(options_.max_depth);
            return false;
        }
        bool noted = options_.duplicates == DuplicateKeys::note && stack_.size() < options_.noted_levels;
        std::string pointer;
        if (noted && !stack_.empty()) {
            // The pointer is taken before the value is placed: an array's next index is its
            // size now.
            const Frame& parent = stack_.back();
            pointer = parent.pointer + "/";
            if (parent.node->is_array())
                pointer += std::to_string(parent.node->size());
            else
                append_pointer_token(pointer, pending_key_);
        }
        J* slot = place(std::move(container));
        stack_.push_back(Frame{slot, std::move(pointer), noted});
        return true;
    }

    J* place(J&& value)
    {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        J& parent = *stack_.back().node;
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A repeated key keeps its last value.
        J& slot = parent[pending_key_];
        slot = std::move(value);
        return &slot;
    }

    J& root_;
    RepeatedKeys& repeated_;
    JsonReadOptions options_;
    bool marked_;  // the text had its lone surrogates marked
    std::vector<Frame> stack_;
    string_t pending_key_;
    std::string error_;
};

template<typename J>
Result<J> parse_once(std::string_view text, JsonReadOptions options, RepeatedKeys& repeated, bool marked)
{
    J root;
    LimitedDomBuilder<J> builder(root, repeated, options, marked);
    bool ok = false;
    try {
        ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& ex) {
        return Error(ErrorCode::corrupt_file, "invalid JSON", ex.what());
    }
    if (!ok)
        return Error(ErrorCode::corrupt_file, "invalid JSON", builder.error());
    return root;
}

template<typename J>
Result<J> parse_limited(std::string_view text, JsonReadOptions options, RepeatedKeys& repeated)
{
    auto parsed = parse_once<J>(text, options, repeated, false);
    // Lone surrogates are rare, so they cost a second reading only when they are there.
    if (parsed || options.lone_surrogates != LoneSurrogates::keep)
        return parsed;
    auto marked = mark_lone_surrogates(text);
    if (!marked)
        return parsed;
    repeated.items.clear();
    return parse_once<J>(*marked, options, repeated, true);
}

template<typename J>
std::string dump_with(const J& value, int indent)
{
    return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool RepeatedKeys::contains(std::string_view pointer, std::string_view key) const
{
    for (const auto& [where, name] : items) {
        if (where == pointer && name == key)
            return true;
    }
    return false;
}

Result<Json> parse_json(std::string_view text, JsonReadOptions options)
{
    RepeatedKeys unused;
    return parse_limited<Json>(text, options, unused);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, JsonReadOptions options)
{
    RepeatedKeys unused;
    return parse_limited<OrderedJson>(text, options, unused);
}

Result<JsonDocument> parse_json_document(std::string_view text, JsonReadOptions options)
{
    JsonDocument document;
    auto value = parse_limited<Json>(text, options, document.repeated_keys);
    if (!value)
        return std::move(value).error();
    document.value = std::move(*value);
    return document;
}

bool has_surrogate_halves(std::string_view text)
{
    for (std::size_t at = text.find('\xED'); at != std::string_view::npos; at = text.find('\xED', at + 1)) {
        if (kept_half_at(text, at))
            return true;
    }
    return false;
}

void join_surrogate_halves(std::string& text)
{
    if (!has_surrogate_halves(text))
        return;
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto half = kept_half_at(text, at);
        if (!half) {
            out += text[at];
            ++at;
            continue;
        }
        if (is_high_surrogate(*half)) {
            if (auto low = kept_half_at(text, at + 3); low && is_low_surrogate(*low)) {
                text::append_utf8(out, 0x10000 + ((*half - 0xD800) << 10) + (*low - 0xDC00));
                at += 6;
                continue;
            }
        }
        text::append_utf8(out, 0xFFFD);
        at += 3;
    }
    text = std::move(out);
}

void join_surrogate_halves(Json& value)
{
    if (value.is_string()) {
        join_surrogate_halves(value.get_ref<std::string&>());
    } else if (value.is_array()) {
        for (Json& item : value)
            join_surrogate_halves(item);
    } else if (value.is_object()) {
        bool keys = false;
        for (auto& [key, item] : value.items()) {
            keys = keys || has_surrogate_halves(key);
            join_surrogate_halves(item);
        }
        if (!keys)
            return;
        // Keys are fixed inside an object: one with a half is put in again, repaired.
        Json repaired = Json::object();
        for (auto& [key, item] : value.items()) {
            std::string name = key;
            join_surrogate_halves(name);
            repaired[name] = std::move(item);
        }
        value = std::move(repaired);
    }
}

bool ends_with_high_surrogate(std::string_view text)
{
    if (text.size() < surrogate_half_bytes)
        return false;
    const auto half = kept_half_at(text, text.size() - surrogate_half_bytes);
    return half && is_high_surrogate(*half);
}

std::string dump_compact(const Json& value) { return dump_with(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
std::string dump_pretty(const Json& value) { return dump_with(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

}  // namespace kavra
