#pragma once

#include <string_view>

namespace kavra::llm {

// The two wire formats of model calls: OpenAI Chat Completions ("openai") and Anthropic
// Messages ("anthropic").
enum class ApiFormat { openai, anthropic };

// The stored name of a format.
constexpr std::string_view api_format_name(ApiFormat format)
{
    return format == ApiFormat::openai ? "openai" : "anthropic";
}

}  // namespace kavra::llm
