#include "chats/run_journal.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "chats/written_chats.hpp"
#include "core/json.hpp"

namespace kavra::chats {

namespace {

constexpr std::string_view message_key = ",\"message\":";

// The length of the common start of two texts, moved back to a character boundary so that the
// rest of `after` from there is whole UTF-8.
std::size_t common_start(std::string_view before, std::string_view after)
{
    std::size_t n = std::min(before.size(), after.size());
    auto mismatch = std::mismatch(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(n), after.begin());
    std::size_t at = static_cast<std::size_t>(mismatch.first - before.begin());
    while (at > 0 && at < after.size() && (static_cast<unsigned char>(after[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

std::optional<std::size_t> count_of(const Json& line, const char* key)
{
    auto found = line.find(key);
    if (found == line.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<std::size_t>();
}

// Applies one line; false when it cannot be read.
bool apply_line(LocalChat& chat, std::string_view line)
{
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object())
        return false;
    auto blocks_from = count_of(*parsed, "blocksFrom");
    auto content_from = count_of(*parsed, "contentFrom");
    auto reasoning_from = count_of(*parsed, "reasoningFrom");
    std::size_t key = line.find(message_key);
    if (!blocks_from || !content_from || !reasoning_from || key == std::string_view::npos || line.back() != '}')
        return false;
    std::size_t start = key + message_key.size();
    auto record = read_record_line(line.substr(start, line.size() - 1 - start));
    if (!record || !std::holds_alternative<LocalMessage>(*record))
        return false;
    auto& step = std::get<LocalMessage>(*record);

    auto it = std::find_if(chat.messages.begin(), chat.messages.end(),
                           [&](const LocalMessage& m) { return m.id == step.id; });
    if (it == chat.messages.end()) {
        chat.messages.emplace_back();
        it = std::prev(chat.messages.end());
    }
    LocalMessage& message = *it;
    auto kept_blocks = std::move(message.blocks);
    auto kept_content = std::move(message.content);
    auto kept_reasoning = std::move(message.reasoning);
    kept_blocks.resize(std::min(kept_blocks.size(), *blocks_from));
    for (auto& block : step.blocks)
        kept_blocks.push_back(std::move(block));
    kept_content.resize(std::min(kept_content.size(), *content_from));
    kept_content += step.content;
    kept_reasoning.resize(std::min(kept_reasoning.size(), *reasoning_from));
    kept_reasoning += step.reasoning;
    message = std::move(step);
    message.blocks = std::move(kept_blocks);
    message.content = std::move(kept_content);
    message.reasoning = std::move(kept_reasoning);
    return true;
}

}  // namespace

std::string journal_step_line(const LocalMessage* before, const LocalMessage& after)
{
    std::size_t blocks_from = 0;
    std::size_t content_from = 0;
    std::size_t reasoning_from = 0;
    if (before) {
        std::size_t n = std::min(before->blocks.size(), after.blocks.size());
        while (blocks_from < n && same_json(before->blocks[blocks_from], after.blocks[blocks_from]))
            ++blocks_from;
        content_from = common_start(before->content, after.content);
        reasoning_from = common_start(before->reasoning, after.reasoning);
    }
    // The step as a message record of its own: its fields whole, only the new blocks and the new
    // ends of the texts. Written and read by the chat file's own record code.
    LocalMessage step;
    step.id = after.id;
    step.role = after.role;
    step.content = after.content.substr(content_from);
    step.reasoning = after.reasoning.substr(reasoning_from);
    step.model = after.model;
    step.status = after.status;
    step.error = after.error;
    step.attachments = after.attachments;
    step.created_at = after.created_at;
    step.usage = after.usage;
    step.sources = after.sources;
    step.blocks.assign(after.blocks.begin() + static_cast<std::ptrdiff_t>(blocks_from), after.blocks.end());

    std::string line = "{\"blocksFrom\":" + std::to_string(blocks_from) +
                       ",\"contentFrom\":" + std::to_string(content_from) +
                       ",\"reasoningFrom\":" + std::to_string(reasoning_from) + std::string(message_key);
    line += message_line(step);
    line += "}\n";
    return line;
}

std::size_t apply_journal(LocalChat& chat, std::string_view bytes)
{
    std::size_t applied = 0;
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos)
            break;  // cut off mid-append
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end + 1);
        if (line.empty())
            continue;
        if (!apply_line(chat, line))
            break;
        ++applied;
    }
    return applied;
}

}  // namespace kavra::chats
