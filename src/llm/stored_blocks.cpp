/*
 * Converts stored JSON blocks into the role-tagged messages that a model call is built from.
 * `to_llm_messages` walks the blocks in order and sends each through `append_block`, which opens a
 * new message only when the role changes. Tool results may bring a screenshot, fetched through the
 * reader in `ScreenshotContext`; its running counter decides which shots are too old to send.
 * Malformed members fall back to empty values, and only an error from the screenshot reader stops
 * the conversion.
 */
#include "llm/stored_blocks.hpp"

#include "core/text.hpp"
#include "llm/attachment_block.hpp"
#include "llm/base64.hpp"
#include "llm/image_mime.hpp"

namespace kavra::llm {

namespace {

// A missing member and one of another type both give an empty string, so a damaged block does not
// fail the conversion.
std::string text_member(const Json& block, const char* key)
{
    auto it = block.find(key);
    return it != block.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_member(const Json& block, const char* key)
{
    auto it = block.find(key);
    return it != block.end() && it->is_boolean() && it->get<bool>();
}

std::string note_text(const Json& block)
{
    std::string said = text_member(block, "text");
    const std::string reasoning_text = text_member(block, "reasoning");
    // `reasoning` is a view into `reasoning_text`, which therefore has to stay alive as a named
    // local.
    const std::string_view reasoning = text::trim(reasoning_text);
    const bool wrote = bool_member(block, "wrote");
    // With no answer begun and no reasoning to resume, the note goes out as the user's bare words.
    if (reasoning.empty() && !wrote)
        return said;
    std::string out = "Дополнение, которое я отправил, пока ты отвечал:\n" + said + "\n\nУчти его и продолжи";
    out += wrote ? " ответ с того места, где остановился: начало ответа выше, не повторяй его." : ".";
    if (!reasoning.empty()) {
        out += "\n\nТвои рассуждения до дополнения (продолжай их, не начинай заново):\n<рассуждения>\n";
        out += reasoning;
        out += "\n</рассуждения>";
    }
    return out;
}

void append_block(std::vector<LlmMessage>& out, Role role, Block block)
{
    // Blocks of one role in a row share a message: text, tool_use, tool_result, note gives two
    // messages, an assistant one with the first two and a user one with the rest.
    if (out.empty() || out.back().role != role)
        out.push_back(LlmMessage{role, {}});
    out.back().blocks.push_back(std::move(block));
}

// A tool result with its screenshot, when one is sent: the result, then the caption and the
// image. An error of the screenshot reader ends the conversion.
Result<std::vector<Block>> tool_result_blocks(const Json& block, ScreenshotContext& screenshots)
{
    auto content_it = block.find("content");
    std::string content = value_text(content_it == block.end() ? nullptr : &*content_it);
    // The placeholder is set before any screenshot remark is added, so a remark follows it and
    // does not replace it.
    if (text::is_blank(content))
        content = "(пусто)";
    const std::string id = text_member(block, "tool_use_id");
    std::vector<Block> extra;

    auto image_it = block.find("image");
    std::optional<Attachment> shot;
    if (image_it != block.end() && !image_it->is_null())
        shot = attachment_from_json(*image_it);
    if (shot) {
        // The counter lives in the context and grows for every shot recognised, sent or not. With
        // `stale` = 2, shots 0 and 1 are replaced by a remark and shot 2 is the first to be read.
        const std::size_t number = screenshots.seen++;
        if (number < screenshots.stale) {
            content += "\n[снимок не отправлен — устарел]";
        } else {
            // Without a reader, the shot is handled like one that was not found.
            auto bytes = screenshots.read ? screenshots.read(*shot) : Result<std::optional<std::string>>(std::nullopt);
            if (!bytes)
                return std::move(bytes).error();
            std::optional<std::string_view> mime;
            // The size is checked before the type. `mime` stays empty for an oversized image as
            // well as for an unknown format, so both get the "не читается" remark.
            if (*bytes && (*bytes)->size() <= kMaxImageBytes)
                mime = sniff_image_mime(**bytes);
            if (!*bytes) {
                content += "\n[снимок не найден]";
            } else if (!mime) {
                content += "\n[снимок не читается]";
            } else {
                // The image travels as a separate block after the result, so the caption carries
                // the call id that ties them together.
                extra.push_back(Text{"Снимок к результату вызова " + id + ":"});
                extra.push_back(Image{base64_encode(**bytes), std::string(*mime)});
            }
        }
    }
    std::vector<Block> out;
    out.reserve(1 + extra.size());
    out.push_back(ToolResult{id, std::move(content), bool_member(block, "is_error")});
    for (Block& b : extra)
        out.push_back(std::move(b));
    return out;
}

}  // namespace

bool has_screenshot(const Json& block)
{
    if (!block.is_object())
        return false;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "tool_result")
        return false;
    auto image = block.find("image");
    // An explicit null counts as no screenshot, matching the check in `tool_result_blocks`.
    return image != block.end() && !image->is_null();
}

Result<std::vector<LlmMessage>> to_llm_messages(const std::vector<Json>& blocks, ScreenshotContext& screenshots)
{
    std::vector<LlmMessage> out;
    for (const Json& block : blocks) {
        if (!block.is_object())
            continue;
        auto type_it = block.find("type");
        // Blocks without a usable type are skipped, so they do not fall through to the `Server`
        // branch below.
        if (type_it == block.end() || !type_it->is_string() || type_it->get_ref<const std::string&>().empty())
            continue;
        const std::string& type = type_it->get_ref<const std::string&>();
        if (type == "text") {
            append_block(out, Role::assistant, Text{text_member(block, "text")});
        } else if (type == "thinking") {
            append_block(out, Role::assistant, Thinking{text_member(block, "thinking"), text_member(block, "signature")});
        } else if (type == "tool_use") {
            auto input = block.find("input");
            // An input that is missing or not an object becomes `{}`, because a tool call's input
            // has to be an object.
            append_block(out, Role::assistant,
                         ToolUse{text_member(block, "id"), text_member(block, "name"),
                                 input != block.end() && input->is_object() ? *input : Json::object()});
        } else if (type == "tool_result") {
            auto result = tool_result_blocks(block, screenshots);
            // The messages built so far are dropped, but `screenshots.seen` keeps its advanced
            // value, so a retry needs a fresh context.
            if (!result)
                return std::move(result).error();
            for (Block& b : *result)
                append_block(out, Role::user, std::move(b));
        } else if (type == "note") {
            append_block(out, Role::user, Text{note_text(block)});
        } else {
            // A type not named above is kept whole, so blocks specific to a provider can be sent
            // back unchanged.
            append_block(out, Role::assistant, Server{block});
        }
    }
    return out;
}

}  // namespace kavra::llm
