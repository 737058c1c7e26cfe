/*
 * Turns a conversation and its options into the JSON body of a streamed call, in the Anthropic or
 * the OpenAI format. `build_request_body` picks the format, a body function sets the call options,
 * and a per-message function converts the blocks. The templates accept a const or a mutable
 * conversation, and that constness alone decides, through the `image_data` and `taken` overloads,
 * whether large values are copied or moved out. A mutable conversation is consumed, so each value
 * may be taken from it only once.
 */
#include "llm/request_body.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"

namespace kavra::llm {

namespace {

constexpr std::uint32_t kDefaultAnthropicMaxTokens = 8192;
// This has to stay above the reasoning budget, because thinking counts towards `max_tokens`: 5120
// - 4096 leaves at least 1024 tokens for the answer.
constexpr std::uint32_t kReasoningMinMaxTokens = 5120;
constexpr std::uint32_t kReasoningBudgetTokens = 4096;

const char* role_name(Role role)
{
    return role == Role::user ? "user" : "assistant";
}

// Also true for an empty list, so a message without blocks takes the short path in both formats.
bool only_text_and_images(const std::vector<Block>& blocks)
{
    return std::all_of(blocks.begin(), blocks.end(), [](const Block& b) {
        return std::holds_alternative<Text>(b) || std::holds_alternative<Image>(b);
    });
}

bool has_image(const std::vector<Block>& blocks)
{
    return std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return std::holds_alternative<Image>(b); });
}

// --- Anthropic -------------------------------------------------------------------------

// Image data is the bulk of a body: a conversation given up by its caller lends its data to the
// body instead of copying it.
std::string image_data(const Image& image)
{
    return image.data;
}
// Picked when the image is not const. The block has no usable data afterwards.
std::string image_data(Image& image)
{
    return std::move(image.data);
}

// The same for the other texts and values a message carries: a tool's result and a call's
// input are most of a long conversation, and copying them for every request would cost each
// step as much as the whole conversation.
const std::string& taken(const std::string& text)
{
    // Returning a reference leaves one copy, the one made when the JSON value is built.
    return text;
}
std::string taken(std::string& text)
{
    return std::move(text);
}
const Json& taken(const Json& value)
{
    return value;
}
Json taken(Json& value)
{
    return std::move(value);
}

// `I` is deduced as `Image` or `const Image`, and this selects the matching `image_data` overload.
template<typename I>
Json anthropic_image(I& image)
{
    return Json{{"type", "image"},
                {"source", Json{{"type", "base64"}, {"media_type", image.media_type}, {"data", image_data(image)}}}};
}

Json anthropic_text(std::string text)
{
    return Json{{"type", "text"}, {"text", std::move(text)}};
}

// Gives either a plain string or an array of parts. `last_assistant` marks a closing assistant
// message that the model is to continue; the API refuses one that ends in whitespace, so its end
// is trimmed.
template<typename M>
Json anthropic_content(M& message, bool last_assistant)
{
    auto& blocks = message.blocks;
    if (only_text_and_images(blocks)) {
        // The local `text` does not hide the namespace: a name before `::` is looked up only among
        // namespaces and types.
        std::string text = join_text_blocks(blocks);
        // The length of the trimmed text is used to cut the string in place: "Hello" followed by a
        // space and a newline goes from 7 characters to 5.
        if (last_assistant)
            text.resize(text::trim_end(text).size());
        if (!has_image(blocks))
            return text;
        // Here images come first and all the text follows as one part, whatever their order in the
        // message.
        Json parts = Json::array();
        for (auto& b : blocks) {
            if (auto* image = std::get_if<Image>(&b))
                parts.push_back(anthropic_image(*image));
        }
        if (!text::is_blank(text))
            parts.push_back(anthropic_text(std::move(text)));
        return parts;
    }

    Json parts = Json::array();
    // Tool results are gathered in a pass of their own because Anthropic wants them ahead of other
    // content in a user message.
    for (auto& b : blocks) {
        if (auto* result = std::get_if<ToolResult>(&b)) {
            Json part{{"type", "tool_result"}, {"tool_use_id", result->tool_use_id}, {"content", taken(result->content)}};
            if (result->is_error)
                part["is_error"] = true;
            parts.push_back(std::move(part));
        }
    }
    // Neighbouring texts collect here and become one part, separated by blank lines. Any block
    // that is not text or a tool result ends the run, which keeps the remaining blocks in their
    // order.
    std::string pending;
    auto end_pending = [&] {
        if (!text::is_blank(pending))
            parts.push_back(anthropic_text(std::move(pending)));
        // A moved-from string has an unspecified value, so it is cleared before the next run
        // starts.
        pending.clear();
    };
    for (auto& b : blocks) {
        if (const auto* t = std::get_if<Text>(&b)) {
            if (text::is_blank(t->text))
                continue;
            if (!pending.empty())
                pending += "\n\n";
            pending += t->text;
            continue;
        }
        // Already sent by the first pass. Skipping before `end_pending` lets texts on both sides
        // join: "a", a result, "b" gives the result and then one text part with "a", a blank line
        // and "b".
        if (std::holds_alternative<ToolResult>(b))
            continue;
        // This runs for unsigned reasoning too, so the texts around it stay separate parts
        // although nothing is sent between them.
        end_pending();
        if (auto* image = std::get_if<Image>(&b)) {
            parts.push_back(anthropic_image(*image));
        } else if (auto* thinking = std::get_if<Thinking>(&b)) {
            // Unsigned reasoning cannot be sent back: the provider refuses it.
            if (!thinking->signature.empty())
                parts.push_back(
                    Json{{"type", "thinking"}, {"thinking", taken(thinking->thinking)}, {"signature", thinking->signature}});
        } else if (auto* use = std::get_if<ToolUse>(&b)) {
            parts.push_back(Json{{"type", "tool_use"}, {"id", use->id}, {"name", use->name}, {"input", taken(use->input)}});
        } else if (auto* server = std::get_if<Server>(&b)) {
            parts.push_back(taken(server->block));
        }
    }
    end_pending();
    // Only a closing text part is trimmed. The members are checked because the last part may be a
    // `Server` block, whose JSON was passed through as it came.
    if (last_assistant && !parts.empty()) {
        Json& last = parts.back();
        auto type = last.find("type");
        auto text = last.find("text");
        if (type != last.end() && *type == "text" && text != last.end() && text->is_string()) {
            auto& s = text->get_ref<std::string&>();
            s.resize(text::trim_end(s).size());
        }
    }
    return parts;
}

template<typename C>
Json anthropic_body(C& conversation, std::string_view model, const ChatOptions& options)
{
    Json body = Json::object();
    body["model"] = model;
    // With reasoning on, a requested 1000 is raised to 5120, while the default 8192 stays as it
    // is.
    std::uint32_t max_tokens = options.max_tokens.value_or(kDefaultAnthropicMaxTokens);
    if (options.reasoning)
        max_tokens = std::max(max_tokens, kReasoningMinMaxTokens);
    body["max_tokens"] = max_tokens;
    Json messages = Json::array();
    auto& list = conversation.messages;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const bool last_assistant = i + 1 == list.size() && list[i].role == Role::assistant;
        messages.push_back(Json{{"role", role_name(list[i].role)}, {"content", anthropic_content(list[i], last_assistant)}});
    }
    body["messages"] = std::move(messages);
    body["stream"] = true;
    if (conversation.system)
        body["system"] = *conversation.system;
    // Reasoning takes precedence: a set temperature is then left out, as Anthropic does not accept
    // a changed temperature together with thinking.
    if (options.reasoning)
        body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", kReasoningBudgetTokens}};
    else if (options.temperature)
        body["temperature"] = temperature_value(*options.temperature, ApiFormat::anthropic);
    // Own tools and server tools share one array. `tool_choice` is sent only next to a non-empty
    // array, since it means nothing without tools.
    Json tools = Json::array();
    for (const ToolSpec& tool : options.tools)
        tools.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}});
    for (const Json& tool : options.server_tools)
        tools.push_back(tool);
    if (!tools.empty()) {
        body["tools"] = std::move(tools);
        if (options.tool_choice_none)
            body["tool_choice"] = Json{{"type", "none"}};
    }
    return body;
}

// --- OpenAI ----------------------------------------------------------------------------

template<typename Blocks>
Json openai_parts(Blocks& blocks)
{
    // Text goes before the images here, the reverse of the Anthropic order. Blocks of other kinds
    // are ignored, so callers may pass a mixed list.
    std::string text = join_text_blocks(blocks);
    if (!has_image(blocks))
        return text;
    Json parts = Json::array();
    if (!text::is_blank(text))
        parts.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
    for (auto& b : blocks) {
        if (auto* image = std::get_if<Image>(&b)) {
            std::string url;
            // The 13 extra characters are "data:" (5) and ";base64," (8), so the long URL is built
            // in a single allocation.
            url.reserve(image->media_type.size() + image->data.size() + 13);
            url += "data:";
            url += image->media_type;
            url += ";base64,";
            url += image_data(*image);
            parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}});
        }
    }
    return parts;
}

// One message may append several entries to `out`, or none.
template<typename M>
void openai_messages(M& message, Json& out)
{
    auto& blocks = message.blocks;
    if (only_text_and_images(blocks)) {
        out.push_back(Json{{"role", role_name(message.role)}, {"content", openai_parts(blocks)}});
        return;
    }
    if (message.role == Role::user) {
        bool visible = false;  // a non-blank Text or an Image: the blocks that the parts show
        // Each tool result becomes a message of its own with the role "tool". They are written
        // before the user's text because OpenAI expects them straight after the assistant message
        // that made the calls.
        for (auto& b : blocks) {
            if (auto* result = std::get_if<ToolResult>(&b))
                out.push_back(Json{{"role", "tool"}, {"tool_call_id", result->tool_use_id}, {"content", taken(result->content)}});
            else if (const auto* t = std::get_if<Text>(&b))
                visible = visible || !text::is_blank(t->text);
            else
                visible = visible || std::holds_alternative<Image>(b);
        }
        // A message that held only results and blank text adds no empty user entry.
        if (visible)
            out.push_back(Json{{"role", "user"}, {"content", openai_parts(blocks)}});
        return;
    }
    std::string text = join_text_blocks(blocks);
    Json calls = Json::array();
    // OpenAI takes the arguments as a string of JSON, so the input is dumped rather than nested.
    // Reasoning and `Server` blocks have no counterpart here and are left out.
    for (const Block& b : blocks) {
        if (const auto* use = std::get_if<ToolUse>(&b)) {
            calls.push_back(Json{{"id", use->id},
                                 {"type", "function"},
                                 {"function", Json{{"name", use->name}, {"arguments", dump_compact(use->input)}}}});
        }
    }
    if (!calls.empty()) {
        // A message with calls must be kept even without text, so its content becomes null. With
        // neither calls nor text, nothing is appended.
        Json content = text::is_blank(text) ? Json(nullptr) : Json(std::move(text));
        out.push_back(Json{{"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", std::move(calls)}});
    } else if (!text::is_blank(text)) {
        out.push_back(Json{{"role", "assistant"}, {"content", std::move(text)}});
    }
}

template<typename C>
Json openai_body(C& conversation, std::string_view model, const ChatOptions& options)
{
    Json body = Json::object();
    body["model"] = model;
    Json messages = Json::array();
    if (conversation.system)
        messages.push_back(Json{{"role", "system"}, {"content", *conversation.system}});
    for (auto& message : conversation.messages)
        openai_messages(message, messages);
    body["messages"] = std::move(messages);
    body["stream"] = true;
    // Asks for the token counts, which OpenAI otherwise leaves out of a stream.
    body["stream_options"] = Json{{"include_usage", true}};
    // There is no default limit in this format; the member appears only when the option is set.
    if (options.max_tokens)
        body["max_tokens"] = *options.max_tokens;
    if (options.temperature)
        body["temperature"] = temperature_value(*options.temperature, ApiFormat::openai);
    if (!options.tools.empty()) {
        Json tools = Json::array();
        for (const ToolSpec& tool : options.tools) {
            tools.push_back(Json{{"type", "function"},
                                 {"function", Json{{"name", tool.name}, {"description", tool.description}, {"parameters", tool.input_schema}}}});
        }
        body["tools"] = std::move(tools);
        if (options.tool_choice_none)
            body["tool_choice"] = "none";
    }
    return body;
}

}  // namespace

Json temperature_value(float temperature, ApiFormat format)
{
    double value = temperature;
    if (format == ApiFormat::anthropic)
        value = std::clamp(value, 0.0, 1.0);
    // 0.7f widens to about 0.69999999; times 1000 it rounds to 700, and dividing gives 0.7. An
    // input of 1.5 stays 1.5 for OpenAI but was already clamped to 1.0 for Anthropic.
    value = std::round(value * 1000.0) / 1000.0;
    // Infinity reaches this check only in the OpenAI format, because the clamp has already turned
    // it into 0 or 1 for Anthropic.
    if (!std::isfinite(value))
        return nullptr;
    return value + 0.0;  // a negative zero is written as 0.0
}

Json build_request_body(const Conversation& conversation, ApiFormat format, std::string_view model,
                        const ChatOptions& options)
{
    return format == ApiFormat::anthropic ? anthropic_body(conversation, model, options)
                                          : openai_body(conversation, model, options);
}

Json build_request_body(Conversation&& conversation, ApiFormat format, std::string_view model,
                        const ChatOptions& options)
{
    // A named rvalue reference is an lvalue, so `C` is deduced as a mutable `Conversation` and the
    // moving overloads apply. Tool results, reasoning texts and call inputs move out as well as
    // images.
    return format == ApiFormat::anthropic ? anthropic_body(conversation, model, options)
                                          : openai_body(conversation, model, options);
}

}  // namespace kavra::llm
