#include "agent/tools/shell/shell_output.hpp"

#include "agent/tools/shell/clip_output.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace kavra::agent::shell {

void append_capped(std::string& stored, std::string_view text, std::size_t limit_bytes)
{
    if (stored.size() < limit_bytes)
        stored.append(text);
}

namespace {

constexpr std::size_t log_part_bytes = command_log_limit_bytes / 2;

bool is_continuation_byte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

void CommandLog::append(std::string_view text)
{
    total_chars_ += text::char_count(text);
    if (head_.size() < log_part_bytes) {
        // The head ends after whole characters, at or just past its size.
        std::size_t take = std::min(text.size(), log_part_bytes - head_.size());
        while (take < text.size() && is_continuation_byte(text[take]))
            ++take;
        head_.append(text.substr(0, take));
        text.remove_prefix(take);
    }
    tail_.append(text);
    // Cut in bulk, so each byte is moved a bounded number of times.
    if (tail_.size() > 2 * log_part_bytes) {
        std::size_t cut = tail_.size() - log_part_bytes;
        while (cut > 0 && is_continuation_byte(tail_[cut]))
            --cut;
        left_out_chars_ += text::char_count(std::string_view(tail_).substr(0, cut));
        tail_.erase(0, cut);
    }
}

std::string CommandLog::clipped(std::size_t limit_chars) const
{
    if (left_out_chars_ == 0)
        return clip_hook_output(kept(), limit_chars);
    // Each part holds at least log_part_bytes bytes, so at least a quarter as many characters.
    return clip_known_ends(head_, tail_, total_chars_, limit_chars);
}

std::string CommandLog::kept() const
{
    return head_ + tail_;
}

std::string ShellOutputSink::decode(std::string_view chunk, RemoteProcessGroup* group)
{
    std::string text = decode_output_chunk(decoder, chunk);
    if (!remote)
        return text;
    text = text::crlf_to_lf(std::move(text));
    auto filtered = workspace::strip_pg_marker(marker, text);
    if (filtered.id && group)
        group->set_pgid(*filtered.id);
    return std::move(filtered.text);
}

void ShellOutputSink::push(std::string_view chunk, CommandLog& log, RemoteProcessGroup* group)
{
    const std::string text = decode(chunk, group);
    if (text.empty())
        return;
    if (live)
        live(text);
    log.append(text);
}

std::string ShellOutputSink::take_held()
{
    // A character cut off by the end of the output still shows, as U+FFFD, after whatever the
    // marker filter holds (which came before it).
    std::string cut_off = finish_output(decoder);
    if (!remote)
        return cut_off;
    std::string held = std::move(marker.pending);
    marker.pending.clear();
    marker.done = true;
    if (held.size() >= workspace::pg_marker_prefix.size()
        && std::string_view(held).substr(0, workspace::pg_marker_prefix.size()) == workspace::pg_marker_prefix)
        return cut_off;
    return held + cut_off;
}

void ShellOutputSink::flush(CommandLog& log)
{
    const std::string held = take_held();
    if (held.empty())
        return;
    if (live)
        live(held);
    log.append(held);
}

}  // namespace kavra::agent::shell
