#include "core/json.hpp"

#include <vector>

namespace kavra {

namespace {

// Builds a DOM from SAX events so that the depth limit and the duplicate-key check apply
// while reading, before anything deep exists in memory.
template<typename J>
class LimitedDomBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    LimitedDomBuilder(J& root, JsonReadOptions options)
        : root_(root)
        , options_(options)
    {
    }

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
    bool string(string_t& v) { return put(J(std::move(v))); }
    bool binary(binary_t& v) { return put(J::binary(std::move(v))); }

    bool start_object(std::size_t)
    {
        if (!enter())
            return false;
        J* slot = place(J::object());
        if (!slot)
            return false;
        stack_.push_back(slot);
        return true;
    }
    bool key(string_t& k)
    {
        J& object = *stack_.back();
        if (options_.duplicates == DuplicateKeys::refuse && object.contains(k)) {
            error_ = "duplicate key \"" + k + "\"";
            return false;
        }
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object()
    {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t)
    {
        if (!enter())
            return false;
        J* slot = place(J::array());
        if (!slot)
            return false;
        stack_.push_back(slot);
        return true;
    }
    bool end_array()
    {
        stack_.pop_back();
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
    bool enter()
    {
        if (stack_.size() >= options_.max_depth) {
            error_ = "nesting deeper than " + std::to_string(options_.max_depth);
            return false;
        }
        return true;
    }
    bool put(J&& value) { return place(std::move(value)) != nullptr; }

    J* place(J&& value)
    {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        J& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        J& slot = parent[pending_key_];
        slot = std::move(value);
        return &slot;
    }

    J& root_;
    JsonReadOptions options_;
    std::vector<J*> stack_;
    string_t pending_key_;
    std::string error_;
};

template<typename J>
Result<J> parse_limited(std::string_view text, JsonReadOptions options)
{
    J root;
    LimitedDomBuilder<J> builder(root, options);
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

Result<Json> parse_json(std::string_view text, JsonReadOptions options)
{
    return parse_limited<Json>(text, options);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, JsonReadOptions options)
{
    return parse_limited<OrderedJson>(text, options);
}

std::string dump_compact(const Json& value) { return dump_with(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
std::string dump_pretty(const Json& value) { return dump_with(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

}  // namespace kavra
