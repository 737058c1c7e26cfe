/*
 * Compares two texts line by line and renders the difference as unified text with counts of added
 * and removed lines. `diff_lines` splits both texts, sets aside their common start and end, and
 * searches only the middle for a shortest edit script; if the search passes its bounds, the middle
 * becomes one block replacement. The resulting changes, in ascending order, feed both the counts
 * and the hunk writer. Lines are views into the input texts, which must therefore stay alive and
 * unmoved throughout. `edit_diff` packs the result as meta for a prepared write.
 */
#include "agent/tools/files/edit_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "agent/tools/files/prepared_write.hpp"
#include "core/store.hpp"

namespace kavra::agent {

namespace {

// Lines with their line feeds, as views into the text.
std::vector<std::string_view> lines_with_feeds(std::string_view text)
{
    std::vector<std::string_view> lines;
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto feed = text.find('\n', start);
        // "a\nb" gives "a\n" and "b", while an empty text gives no lines. With the feed kept in
        // the view, a last line that only gains or loses its feed compares as changed.
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// One run of changed lines: a[a_pos, a_pos + a_len) replaced by b[b_pos, b_pos + b_len).
struct Change {
    // Positions count from 0. With `a_len` 0 the change is a pure insertion before a[a_pos]; with
    // `b_len` 0 it is a pure deletion.
    std::size_t a_pos = 0;
    std::size_t a_len = 0;
    std::size_t b_pos = 0;
    std::size_t b_len = 0;
};

// Myers' greedy search with its trace of V per step, so the script can be walked back. Lines
// are compared as views: most unequal lines differ in their length or first bytes, and
// interning every line of a large file first would cost more than the search. Gives nothing
// when a bound is passed.
std::optional<std::vector<Change>> myers(std::span<const std::string_view> a, std::span<const std::string_view> b,
                                         const DiffLimits& limits)
{
    const long n = static_cast<long>(a.size());
    const long m = static_cast<long>(b.size());
    const long max_d = std::min<long>(n + m, static_cast<long>(limits.max_edit_cost));
    const long offset = max_d + 1;
    // v[k + offset] is the furthest x reached on diagonal k, where k = x - y. The spare cell at
    // each end lets the code read a neighbouring diagonal without a check: for max_d 2 the offset
    // is 3 and cells 0 to 6 stand for diagonals -3 to 3. The zero in diagonal 1 makes step 0 start
    // at x = 0.
    std::vector<long> v(static_cast<std::size_t>(2 * max_d + 3), 0);
    // The V values of step d for k in [-d, d], one slice per step.
    std::vector<std::int32_t> trace;
    std::size_t steps = 0;
    long found_d = -1;
    for (long d = 0; d <= max_d && found_d < 0; ++d) {
        // After d edits only diagonals with the parity of d can be reached, hence the step of 2;
        // the neighbours read below still hold the values of step d - 1.
        for (long k = -d; k <= d; k += 2) {
            long x;
            // Coming from k + 1 is an insertion and keeps x; coming from k - 1 is a deletion and
            // adds 1. At the outer diagonals only one of them exists, and a tie goes to the
            // deletion.
            if (k == -d || (k != d && v[static_cast<std::size_t>(k - 1 + offset)] < v[static_cast<std::size_t>(k + 1 + offset)]))
                x = v[static_cast<std::size_t>(k + 1 + offset)];
            else
                x = v[static_cast<std::size_t>(k - 1 + offset)] + 1;
            long y = x - k;
            const long snake_start = x;
            while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
                ++x;
                ++y;
            }
            // The extra 1 charges for the diagonal itself, so steps without any equal lines count
            // towards the bound too.
            steps += static_cast<std::size_t>(x - snake_start) + 1;
            v[static_cast<std::size_t>(k + offset)] = x;
            if (x >= n && y >= m)
                found_d = d;
        }
        // All 2d + 1 cells are stored, those of the other parity included, which keeps the slice
        // offsets a plain square. Steps 0 to d take (d + 1)² values of 4 bytes, about 4 MB for
        // 1000 edits, so the edit bound limits memory as well. Line counts must fit 32 bits.
        for (long k = -d; k <= d; ++k)
            trace.push_back(static_cast<std::int32_t>(v[static_cast<std::size_t>(k + offset)]));
        // Checked once per step, after its slice is stored; a script found in the very step that
        // passes the bound is given up too.
        if (steps > limits.max_compare_steps)
            return std::nullopt;
    }
    if (found_d < 0)
        return std::nullopt;

    // Walk back from (n, m): each step d is one deletion or insertion plus a diagonal.
    struct Edit {
        // `a` and `b` hold the position just before the edit is applied.
        bool insert;
        long a;
        long b;
    };
    std::vector<Edit> edits;
    edits.reserve(static_cast<std::size_t>(found_d));
    long x = n;
    long y = m;
    auto slice_at = [&](long d, long k) {
        // For d = 2 the slice starts at 4, after 1 + 3 values, so k = -2 is at 4 and k = 2 at 8.
        const std::size_t base = static_cast<std::size_t>(d * d);  // slices 0..d-1 hold d² values
        return trace[base + static_cast<std::size_t>(k + d)];
    };
    for (long d = found_d; d > 0; --d) {
        const long k = x - y;
        // Must repeat the forward choice exactly, tie included, on the values of step d - 1;
        // otherwise the walk would leave the path that was found.
        const bool down = k == -d || (k != d && slice_at(d - 1, k - 1) < slice_at(d - 1, k + 1));
        const long prev_k = down ? k + 1 : k - 1;
        const long prev_x = slice_at(d - 1, prev_k);
        const long prev_y = prev_x - prev_k;
        if (down)
            edits.push_back({true, prev_x, prev_y});
        else
            edits.push_back({false, prev_x, prev_y});
        x = prev_x;
        y = prev_y;
    }
    // The walk collects edits from the end; merging below and the hunk writer rely on ascending
    // positions.
    std::reverse(edits.begin(), edits.end());

    std::vector<Change> changes;
    for (const Edit& e : edits) {
        const std::size_t ea = static_cast<std::size_t>(e.a);
        const std::size_t eb = static_cast<std::size_t>(e.b);
        if (!changes.empty()) {
            Change& last = changes.back();
            // An edit that starts where the last change ends in both texts extends it. A deletion
            // at (1, 1) followed by an insertion at (2, 1) becomes one change with both lengths 1,
            // a replaced line.
            if (last.a_pos + last.a_len == ea && last.b_pos + last.b_len == eb) {
                if (e.insert)
                    ++last.b_len;
                else
                    ++last.a_len;
                continue;
            }
        }
        changes.push_back(e.insert ? Change{ea, 0, eb, 1} : Change{ea, 1, eb, 0});
    }
    return changes;
}

// Writes the unified text, stopping once it has more lines than the limit.
class UnifiedWriter {
public:
    explicit UnifiedWriter(std::size_t limit)
        : limit_(limit)
    {
    }

    bool full() const { return clipped_; }
    bool clipped() const { return clipped_; }
    std::string take() { return std::move(out_); }

    void line(std::string_view text)
    {
        if (clipped_)
            return;
        // Text of exactly `limit_` lines is not clipped; only the attempt to add one more sets the
        // flag, after which everything is ignored.
        if (count_ == limit_) {
            clipped_ = true;
            return;
        }
        if (count_ > 0)
            out_.push_back('\n');
        out_.append(text);
        ++count_;
    }

    // A line of a file: its text without the line feed, then the marker when it had none.
    void file_line(char sign, std::string_view with_feed)
    {
        if (clipped_)
            return;
        const bool has_feed = with_feed.ends_with('\n');
        if (has_feed)
            with_feed.remove_suffix(1);
        scratch_.clear();
        scratch_.push_back(sign);
        scratch_.append(with_feed);
        line(scratch_);
        // The marker counts as a line of its own, so the limit can fall between a line and its
        // marker.
        if (!has_feed)
            line("\\ No newline at end of file");
    }

private:
    std::size_t limit_;
    std::size_t count_ = 0;
    bool clipped_ = false;
    std::string out_;
    std::string scratch_;
};

// `start` counts from 0 and the output from 1: (4, 3) gives "5,3", (4, 1) gives "5" and (0, 0)
// gives "0,0".
std::string range_text(std::size_t start, std::size_t count)
{
    // The unified format names the line before an empty range, and leaves out a count of 1.
    const std::size_t first = count == 0 ? start : start + 1;
    if (count == 1)
        return std::to_string(first);
    return std::to_string(first) + "," + std::to_string(count);
}

void write_hunks(UnifiedWriter& out, std::string_view path_text, const std::vector<std::string_view>& a,
                 const std::vector<std::string_view>& b, const std::vector<Change>& changes)
{
    constexpr std::size_t context = 3;
    out.line("--- " + std::string(path_text));
    out.line("+++ " + std::string(path_text));
    std::size_t i = 0;
    while (i < changes.size() && !out.full()) {
        // A hunk takes changes whose common gap is at most twice the context.
        std::size_t j = i;
        // With a context of 3, a gap of 6 unchanged lines is joined, as the two contexts would
        // touch; a gap of 7 starts a new hunk. Hunks therefore never overlap.
        while (j + 1 < changes.size()
               && changes[j + 1].a_pos - (changes[j].a_pos + changes[j].a_len) <= 2 * context)
            ++j;
        const Change& first = changes[i];
        const Change& last = changes[j];
        const std::size_t before = std::min(context, first.a_pos);
        const std::size_t a_start = first.a_pos - before;
        // Subtracting the same number cannot underflow: the lines just before a change are equal
        // in both texts, so b has at least as many of them.
        const std::size_t b_start = first.b_pos - before;
        const std::size_t after = std::min(context, a.size() - (last.a_pos + last.a_len));
        const std::size_t a_end = last.a_pos + last.a_len + after;
        const std::size_t b_end = last.b_pos + last.b_len + after;
        out.line("@@ -" + range_text(a_start, a_end - a_start) + " +" + range_text(b_start, b_end - b_start) + " @@");
        std::size_t pos = a_start;
        for (std::size_t c = i; c <= j && !out.full(); ++c) {
            for (; pos < changes[c].a_pos && !out.full(); ++pos)
                out.file_line(' ', a[pos]);
            for (std::size_t k = 0; k < changes[c].a_len && !out.full(); ++k)
                out.file_line('-', a[changes[c].a_pos + k]);
            for (std::size_t k = 0; k < changes[c].b_len && !out.full(); ++k)
                out.file_line('+', b[changes[c].b_pos + k]);
            // `pos` moves through a alone, since context lines are the same in b.
            pos = changes[c].a_pos + changes[c].a_len;
        }
        for (; pos < a_end && !out.full(); ++pos)
            out.file_line(' ', a[pos]);
        i = j + 1;
    }
}

}  // namespace

LineDiff diff_lines(std::string_view path_text, std::string_view before, std::string_view after, const DiffLimits& limits)
{
    LineDiff result;
    // Equal texts give an empty diff, without even the two path lines.
    if (before == after)
        return result;
    const auto a = lines_with_feeds(before);
    const auto b = lines_with_feeds(after);

    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix])
        ++prefix;
    std::size_t suffix = 0;
    // Leaving out the prefix keeps a line from being counted twice. From "x\n" to "x\nx\n" the
    // prefix takes the only old line, the suffix stays 0, and one line is inserted at position 1.
    while (suffix < a.size() - prefix && suffix < b.size() - prefix
           && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;
    const std::size_t n = a.size() - prefix - suffix;
    const std::size_t m = b.size() - prefix - suffix;

    std::vector<Change> changes;
    std::optional<std::vector<Change>> found;
    // No search is needed when one side is empty, or when one line stands against one line:
    // trimming has shown that they differ, so it is a plain replacement.
    if (n > 0 && m > 0 && n + m > 2)
        found = myers(std::span(a).subspan(prefix, n), std::span(b).subspan(prefix, m), limits);
    if (found) {
        for (Change c : *found) {
            // The search saw only the middle, so its positions are moved back to those of the
            // whole texts.
            c.a_pos += prefix;
            c.b_pos += prefix;
            changes.push_back(c);
        }
    } else if (n > 0 || m > 0) {
        // Set only when the search was tried and gave up. A middle of 500 old and 400 new lines
        // then counts as 500 removed and 400 added, even if many of them are equal.
        result.coarse = n > 0 && m > 0 && n + m > 2;
        changes.push_back({prefix, n, prefix, m});
    }
    // Counted from the changes and not from the written text, so clipping does not affect the
    // numbers.
    for (const Change& c : changes) {
        result.added += c.b_len;
        result.removed += c.a_len;
    }
    UnifiedWriter out(limits.max_unified_lines);
    write_hunks(out, path_text, a, b, changes);
    result.clipped = out.clipped();
    result.unified = out.take();
    return result;
}

Json edit_diff(const PreparedWrite& write)
{
    const std::string path_text = path_display_string(write.path);
    // A file that did not exist is compared as an empty text, so its whole content shows as added;
    // `created` is what tells it from an existing empty file.
    const std::string_view before = write.previous ? std::string_view(*write.previous) : std::string_view();
    const LineDiff diff = diff_lines(path_text, before, write.content);
    Json meta = Json::object();
    meta["path"] = path_text;
    meta["created"] = !write.previous.has_value();
    meta["added"] = diff.added;
    meta["removed"] = diff.removed;
    meta["diff"] = diff.unified;
    meta["clipped"] = diff.clipped;
    return meta;
}

}  // namespace kavra::agent
