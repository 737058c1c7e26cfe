// Compiles a hook's matcher into a PCRE2 pattern and tests tool names against it. The compiled
// code and the match context, which carries the limits, are set up once and then only read; each
// test brings its own match data.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "ext/hooks/hook_entry.hpp"

namespace kavra::ext {

namespace {

// Generous for a tool name of a few dozen characters, small enough that a catastrophic
// pattern gives up in well under a millisecond.
constexpr std::uint32_t match_limit = 100000;
// Bounds how deeply the matcher may nest its backtracking, and so its memory, where match_limit
// bounds the amount of work.
constexpr std::uint32_t depth_limit = 1000;

}  // namespace

// Owns both PCRE2 objects. Either may still be null when compile gives up halfway, hence the
// checks.
struct HookPattern::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    ~Impl()
    {
        if (context != nullptr)
            pcre2_match_context_free(context);
        if (code != nullptr)
            pcre2_code_free(code);
    }
};

HookPattern::HookPattern(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
HookPattern::~HookPattern() = default;

Result<std::shared_ptr<const HookPattern>> HookPattern::compile(std::string_view matcher)
{
    // The group keeps alternatives together: "Edit|Write" becomes "^(?:Edit|Write)$". Without it
    // the anchors would bind to one side each, and "EditFile" would match through "^Edit".
    const std::string anchored = "^(?:" + std::string(matcher) + ")$";
    int error_number = 0;
    PCRE2_SIZE error_offset = 0;
    auto impl = std::make_unique<Impl>();
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(anchored.data()), anchored.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_number, &error_offset, nullptr);
    if (impl->code == nullptr) {
        PCRE2_UCHAR message[256];
        const int length = pcre2_get_error_message(error_number, message, sizeof message);
        std::string text = length > 0 ? std::string(reinterpret_cast<const char*>(message), static_cast<std::size_t>(length))
                                      : "ошибка " + std::to_string(error_number);
        return Error{ErrorCode::failed, std::move(text)};
    }
    impl->context = pcre2_match_context_create(nullptr);
    if (impl->context == nullptr)
        return Error{ErrorCode::io, "не хватило памяти"};
    pcre2_set_match_limit(impl->context, match_limit);
    pcre2_set_depth_limit(impl->context, depth_limit);
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<const HookPattern>(new HookPattern(std::move(impl)));
}

bool HookPattern::matches(std::string_view tool) const
{
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    if (data == nullptr)
        return false;
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(tool.data()), tool.size(), 0, 0, data,
                               impl_->context);
    pcre2_match_data_free(data);
    // No match and a limit reached are both negative codes, so both give false.
    return rc >= 0;
}

}  // namespace kavra::ext
