#include "agent/tools/search/search_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace kavra::agent {

namespace {

// Enough for any pattern a person or a model writes against source text; a pattern that needs
// more is backtracking without end and stops on that text.
constexpr std::uint32_t match_limit = 10'000'000;
constexpr std::uint32_t depth_limit = 250'000;
constexpr std::size_t jit_stack_bytes = 1024 * 1024;

// Each thread that searches keeps its own JIT stack and match data for the life of the thread.
struct ThreadScratch {
    pcre2_jit_stack* stack = nullptr;
    pcre2_match_data* data = nullptr;
    ~ThreadScratch()
    {
        if (data != nullptr)
            pcre2_match_data_free(data);
        if (stack != nullptr)
            pcre2_jit_stack_free(stack);
    }
};

ThreadScratch& scratch()
{
    thread_local ThreadScratch s;
    if (s.data == nullptr)
        s.data = pcre2_match_data_create(1, nullptr);
    if (s.stack == nullptr)
        s.stack = pcre2_jit_stack_create(32 * 1024, jit_stack_bytes, nullptr);
    return s;
}

pcre2_jit_stack* thread_jit_stack(void*)
{
    return scratch().stack;
}

std::string pcre2_message(int code)
{
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0)
        return "ошибка PCRE2 " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

struct SearchRegex::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    bool jit = false;
    ~Compiled()
    {
        if (context != nullptr)
            pcre2_match_context_free(context);
        if (code != nullptr)
            pcre2_code_free(code);
    }
};

Result<SearchRegex> SearchRegex::compile(std::string_view pattern, SearchOptions options)
{
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE;
    if (options.caseless)
        flags |= PCRE2_CASELESS;
    if (options.dotall)
        flags |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                     &offset, cc);
    pcre2_compile_context_free(cc);
    if (code == nullptr)
        return Error{ErrorCode::invalid_argument, pcre2_message(error) + " (позиция " + std::to_string(offset) + ")"};
    auto compiled = std::make_shared<Compiled>();
    compiled->code = code;
    compiled->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    compiled->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(compiled->context, match_limit);
    pcre2_set_depth_limit(compiled->context, depth_limit);
    if (compiled->jit)
        pcre2_jit_stack_assign(compiled->context, thread_jit_stack, nullptr);
    SearchRegex regex;
    regex.compiled_ = std::move(compiled);
    return regex;
}

RegexHit SearchRegex::find(std::string_view text, std::size_t from) const
{
    ThreadScratch& s = scratch();
    int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                         PCRE2_NO_UTF_CHECK, s.data, compiled_->context);
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL)
        return RegexHit{};
    if (rc < 0)
        return RegexHit{RegexHit::Kind::too_heavy, 0, 0};
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data);
    std::size_t begin = ovector[0];
    std::size_t end = ovector[1];
    // \K can put the start after the end; the match then covers nothing.
    if (end < begin)
        end = begin;
    return RegexHit{RegexHit::Kind::found, begin, end};
}

std::string escape_literal(std::string_view pattern)
{
    std::string out;
    out.reserve(pattern.size() * 2);
    for (char c : pattern) {
        const auto u = static_cast<unsigned char>(c);
        const bool punct = (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60)
                           || (u >= 0x7B && u <= 0x7E);
        if (punct)
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace kavra::agent
