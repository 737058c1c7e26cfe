/*
 * Takes the group-id line out of a remote command's output while that output is still arriving in
 * chunks. strip_pg_marker joins the text held from the previous call with the new chunk and walks
 * it line by line, and may_begin_marker decides whether an unfinished line has to wait. What is
 * remembered between calls lives in the caller's PgMarkerState, so the chunks of one command must
 * come in order and with the same state.
 */
#include "workspace/remote/pg_marker.hpp"

#include "core/decimal.hpp"
#include "core/text.hpp"

namespace kavra::workspace {
namespace {

constexpr std::size_t look_out_bytes = 16384;
// The prefix, ten digits of a 32-bit id and room for blanks around them.
constexpr std::size_t longest_held_bytes = 34;

std::optional<std::uint32_t> parse_group_id(std::string_view text)
{
    return parse_unsigned<std::uint32_t>(text::trim(text));
}

// `rest` has no newline yet. "__KAV" is held and "hello" is not; after the full 11-byte prefix, up
// to 23 more bytes are held, so an endless line cannot be kept back.
bool may_begin_marker(std::string_view rest)
{
    if (rest.size() <= pg_marker_prefix.size())
        return pg_marker_prefix.substr(0, rest.size()) == rest;
    return rest.substr(0, pg_marker_prefix.size()) == pg_marker_prefix && rest.size() <= longest_held_bytes;
}

}  // namespace

PgMarkerResult strip_pg_marker(PgMarkerState& state, std::string_view chunk)
{
    PgMarkerResult result;
    if (state.done) {
        result.text.assign(chunk);
        return result;
    }
    std::string data = std::move(state.pending);
    state.pending.clear();
    data.append(chunk);

    std::string_view rest = data;
    while (!rest.empty()) {
        if (state.passed > look_out_bytes) {
            state.done = true;
            result.text.append(rest);
            return result;
        }
        const std::size_t newline = rest.find('\n');
        // The start of this line is already out, so a prefix seen now is not at a line start and
        // the text passes up to its newline.
        if (state.mid_line) {
            const std::size_t take = newline == std::string_view::npos ? rest.size() : newline + 1;
            result.text.append(rest.substr(0, take));
            state.passed += take;
            state.mid_line = newline == std::string_view::npos;
            rest.remove_prefix(take);
            continue;
        }
        if (newline != std::string_view::npos) {
            std::string_view line = rest.substr(0, newline);
            while (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.substr(0, pg_marker_prefix.size()) == pg_marker_prefix) {
                // The look-out ends even when the number does not parse: the line is dropped and
                // `id` stays empty.
                state.done = true;
                result.id = parse_group_id(line.substr(pg_marker_prefix.size()));
                result.text.append(rest.substr(newline + 1));
                return result;
            }
            result.text.append(rest.substr(0, newline + 1));
            state.passed += newline + 1;
            rest.remove_prefix(newline + 1);
            continue;
        }
        if (may_begin_marker(rest)) {
            state.pending.assign(rest);
            return result;
        }
        result.text.append(rest);
        state.passed += rest.size();
        state.mid_line = true;
        rest = {};
    }
    return result;
}

}  // namespace kavra::workspace
