#include "core/json.hpp"

#include <vector>

namespace kavra {

namespace {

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

    LimitedDomBuilder(J& root, RepeatedKeys& repeated, JsonReadOptions options)
        : root_(root)
        , repeated_(repeated)
        , options_(options)
    {
    }

    bool null() { return place(J(nullptr)) != nullptr; }
    bool boolean(bool v) { return place(J(v)) != nullptr; }
    bool number_integer(number_integer_t v) { return place(J(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return place(J(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return place(J(v)) != nullptr; }
    bool string(string_t& v) { return place(J(std::move(v))) != nullptr; }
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
    std::vector<Frame> stack_;
    string_t pending_key_;
    std::string error_;
};

template<typename J>
Result<J> parse_limited(std::string_view text, JsonReadOptions options, RepeatedKeys& repeated)
{
    J root;
    LimitedDomBuilder<J> builder(root, repeated, options);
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

std::string dump_compact(const Json& value) { return dump_with(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
std::string dump_pretty(const Json& value) { return dump_with(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

}  // namespace kavra
