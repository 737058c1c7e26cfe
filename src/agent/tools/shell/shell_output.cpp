#include "agent/tools/shell/shell_output.hpp"

#include "core/text.hpp"

namespace kavra::agent::shell {

void append_capped(std::string& stored, std::string_view text, std::size_t limit_bytes)
{
    if (stored.size() < limit_bytes)
        stored.append(text);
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

void ShellOutputSink::push(std::string_view chunk, std::string& log, RemoteProcessGroup* group)
{
    const std::string text = decode(chunk, group);
    if (text.empty())
        return;
    if (live)
        live(text);
    append_capped(log, text, command_log_limit_bytes);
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

void ShellOutputSink::flush(std::string& log)
{
    const std::string held = take_held();
    if (held.empty())
        return;
    if (live)
        live(held);
    log += held;
}

}  // namespace kavra::agent::shell
