/*
 * Records how a chat message changes as lines of text, and replays such lines onto a chat.
 * step_between measures how much of the earlier blocks, content and reasoning still holds and
 * keeps the rest as a tail; journal_step_line writes the three counts and that tail as one line.
 * apply_journal goes the other way, parsing a line and handing the step to apply_step for the
 * message with the same id. A step counts from the state the steps before it left, so lines must
 * be replayed in the order they were made.
 */
#include "chats/run_journal.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "chats/written_chats.hpp"
#include "core/json.hpp"

namespace kavra::chats {

namespace {

// Shared by writer and reader: the reader cuts the record out of the raw line by searching for
// these exact bytes, so spacing or key order cannot change on one side alone.
constexpr std::string_view message_key = ",\"message\":";

// The length of the common start of two texts, moved back to a character boundary so that the
// rest of `after` from there is whole UTF-8.
std::size_t common_start(std::string_view before, std::string_view after)
{
    std::size_t n = std::min(before.size(), after.size());
    auto mismatch = std::mismatch(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(n), after.begin());
    std::size_t at = static_cast<std::size_t>(mismatch.first - before.begin());
    // Bytes of the form 10xxxxxx continue a character. Going from "é" (C3 A9) to "è" (C3 A8), the
    // texts differ at 1, which is mid-character, so the result drops to 0 and the rest is the
    // whole "è".
    while (at > 0 && at < after.size() && (static_cast<unsigned char>(after[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// A missing key, a negative number or a fraction gives none, which makes the whole line
// unreadable.
std::optional<std::size_t> count_of(const Json& line, const char* key)
{
    auto found = line.find(key);
    if (found == line.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<std::size_t>();
}

// Reads one line into the step it records; none when it cannot be read.
std::optional<MessageStep> read_step_line(std::string_view line)
{
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto blocks_from = count_of(*parsed, "blocksFrom");
    auto content_from = count_of(*parsed, "contentFrom");
    auto reasoning_from = count_of(*parsed, "reasoningFrom");
    // The first match is the right one in a written line, as only the three counts stand before
    // it.
    std::size_t key = line.find(message_key);
    if (!blocks_from || !content_from || !reasoning_from || key == std::string_view::npos || line.back() != '}')
        return std::nullopt;
    // The record ends just before the line's last brace, which closes the outer object.
    std::size_t start = key + message_key.size();
    auto record = read_record_line(line.substr(start, line.size() - 1 - start));
    if (!record || !std::holds_alternative<LocalMessage>(*record))
        return std::nullopt;
    return MessageStep{*blocks_from, *content_from, *reasoning_from, std::move(std::get<LocalMessage>(*record))};
}

// The line's text up to the message record's own bytes.
std::string step_line_start(const MessageStep& step)
{
    return "{\"blocksFrom\":" + std::to_string(step.blocks_from) + ",\"contentFrom\":" +
           std::to_string(step.content_from) + ",\"reasoningFrom\":" + std::to_string(step.reasoning_from) +
           std::string(message_key);
}

}  // namespace

MessageStep step_between(const LocalMessage* before, const LocalMessage& after)
{
    MessageStep step;
    // With no earlier state the counts stay 0 and the tail is the whole message.
    if (before) {
        std::size_t n = std::min(before->blocks.size(), after.blocks.size());
        // Stops at the first differing block: from [a, b, c] to [a, x, c] the count is 1 and the
        // tail carries x and c, though c did not change.
        while (step.blocks_from < n && same_json(before->blocks[step.blocks_from], after.blocks[step.blocks_from]))
            ++step.blocks_from;
        step.content_from = common_start(before->content, after.content);
        step.reasoning_from = common_start(before->reasoning, after.reasoning);
    }
    // The step as a message record of its own: its fields whole, only the new blocks and the new
    // ends of the texts. Written and read by the chat file's own record code.
    LocalMessage& tail = step.tail;
    tail.id = after.id;
    tail.role = after.role;
    tail.content = after.content.substr(step.content_from);
    tail.reasoning = after.reasoning.substr(step.reasoning_from);
    tail.model = after.model;
    tail.status = after.status;
    tail.error = after.error;
    tail.attachments = after.attachments;
    tail.created_at = after.created_at;
    tail.usage = after.usage;
    tail.sources = after.sources;
    tail.blocks.assign(after.blocks.begin() + static_cast<std::ptrdiff_t>(step.blocks_from), after.blocks.end());
    return step;
}

// Changes the step as well as writing it, so that its tail matches what reading the line back
// gives.
std::string journal_step_line(MessageStep& step)
{
    settle_message(step.tail);
    std::string line = step_line_start(step);
    const std::size_t record_at = line.size();
    const bool exact = append_message_line(line, step.tail);
    line += "}\n";
    if (!exact) {
        // Leaves out the record's trailing "}\n", the two bytes added after it. If the record
        // cannot be read back, the settled tail stays.
        auto record = read_record_line(std::string_view(line).substr(record_at, line.size() - 2 - record_at));
        if (record && std::holds_alternative<LocalMessage>(*record))
            step.tail = std::move(std::get<LocalMessage>(*record));
    }
    return line;
}

void apply_step(LocalMessage& message, MessageStep step)
{
    // The kept parts are moved out first because the tail then replaces the whole message, other
    // fields included.
    auto kept_blocks = std::move(message.blocks);
    auto kept_content = std::move(message.content);
    auto kept_reasoning = std::move(message.reasoning);
    // The minimum means a count past the end only keeps what is there; resize alone would pad with
    // null blocks or zero bytes.
    kept_blocks.resize(std::min(kept_blocks.size(), step.blocks_from));
    for (auto& block : step.tail.blocks)
        kept_blocks.push_back(std::move(block));
    kept_content.resize(std::min(kept_content.size(), step.content_from));
    kept_content += step.tail.content;
    kept_reasoning.resize(std::min(kept_reasoning.size(), step.reasoning_from));
    kept_reasoning += step.tail.reasoning;
    message = std::move(step.tail);
    message.blocks = std::move(kept_blocks);
    message.content = std::move(kept_content);
    message.reasoning = std::move(kept_reasoning);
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
        auto step = read_step_line(line);
        // Stops instead of skipping, because later steps count from the state this one would have
        // left.
        if (!step)
            break;
        auto it = std::find_if(chat.messages.begin(), chat.messages.end(),
                               [&](const LocalMessage& m) { return m.id == step->tail.id; });
        // An unknown id starts as an empty message at the end of the chat, so nothing is kept and
        // the tail becomes its content.
        if (it == chat.messages.end()) {
            chat.messages.emplace_back();
            it = std::prev(chat.messages.end());
        }
        apply_step(*it, std::move(*step));
        ++applied;
    }
    return applied;
}

}  // namespace kavra::chats
