#include "agent/tools/files/not_found_report.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "agent/tools/files/file_text.hpp"
#include "agent/tools/files/trigrams.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace {

constexpr std::string_view reminder = "Не набирайте old_string по памяти — скопируйте его из файла";

// A line's trigram count for each of the up to 12 samples, in 5-bit lanes of one word, so a
// trigram is counted for all the samples that hold it with one addition.
constexpr unsigned lane_bits = 5;
constexpr unsigned lane_limit = (1u << lane_bits) - 1;  // additions before a lane could overflow

// Which sampled old lines hold a trigram: an open-addressing table from trigram to a one in the
// lane of every sample that holds it, so each file line's trigrams are looked up once for all
// samples. Each entry also keeps the stamp of the last line that counted it, so a trigram
// repeated within a line is counted once without a second lookup.
class SampleIndex {
public:
    struct Slot {
        std::uint32_t key = 0;
        std::uint32_t line_stamp = 0;
        std::uint64_t lanes = 0;  // 0 for an empty slot: every entry has a sample
    };

    // Kept at most one eighth full, so a trigram of no sample (most of a file's) nearly always
    // ends at its first, empty slot.
    explicit SampleIndex(std::size_t values)
    {
        while ((std::size_t{1} << bits_) < values * 8)
            ++bits_;
        slots_.assign(std::size_t{1} << bits_, Slot{});
    }
    void add(std::uint32_t key, unsigned sample)
    {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = start_of(key);; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.lanes == 0 || slot.key == key) {
                slot.key = key;
                slot.lanes |= std::uint64_t{1} << (lane_bits * sample);
                return;
            }
        }
    }
    // The entry of a trigram some sample holds, or null.
    Slot* find(std::uint32_t key)
    {
        const std::size_t mask = slots_.size() - 1;
        // One test for the usual end at the first slot, a hit or an empty slot, instead of two
        // hard-to-predict ones.
        for (std::size_t i = start_of(key);; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            const bool hit = slot.key == key && slot.lanes != 0;
            if (hit || slot.lanes == 0)
                return hit ? &slot : nullptr;
        }
    }

private:
    std::size_t start_of(std::uint32_t key) const { return (key * 2654435761u) >> (32 - bits_); }
    unsigned bits_ = 4;
    std::vector<Slot> slots_;
};

// What the scoring needs of one sampled old line.
struct SampleInfo {
    std::size_t line = 0;    // its index among the old lines
    std::size_t values = 0;  // the size of its trigram set
    double weight = 1.0;
    bool containment = false;
    bool anchor_wanted = false;
};

// A sample's best single file line so far.
struct Anchor {
    double score = -1;
    std::size_t line = 0;
};

bool ascii_white(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

bool all_ascii(std::string_view line)
{
    unsigned char any = 0;
    for (char c : line)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// The similarity of one file line to every sample at once: its trigrams are counted against
// the samples' index in one pass. Lines of plain ASCII (nearly all source) are hashed straight
// from their bytes, a repeated trigram counted once by the line's stamp (in the sample index
// for a trigram of a sample, in a small table for any other); other lines go through
// trigram_set's own decoding, so both give the same set.
class LineScorer {
public:
    LineScorer(SampleIndex& index, const std::vector<SampleInfo>& info)
        : index_(index), info_(info), anchors_(info.size()), seen_(table_size)
    {
    }

    void score(std::string_view line, std::size_t number)
    {
        SampleCounts counts;
        std::size_t values = 0;
        if (all_ascii(line)) {
            std::size_t from = 0;
            std::size_t to = line.size();
            while (from < to && ascii_white(line[from]))
                ++from;
            while (to > from && ascii_white(line[to - 1]))
                --to;
            const auto* bytes = reinterpret_cast<const unsigned char*>(line.data()) + from;
            const std::size_t length = std::min<std::size_t>(to - from, 2000);
            if (length > 0 && length < 3) {
                values = 1;
                if (const auto* entry = index_.find(trigram_hash(bytes, length)))
                    counts.add(entry->lanes);
            } else if (length >= 3) {
                const std::size_t runs = length - 2;
                unsigned bits = 4;
                while ((std::size_t{1} << bits) < runs * 8)
                    ++bits;
                const std::uint32_t slot_mask = (1u << bits) - 1;
                const std::uint32_t stamp = ++stamp_;
                Seen* const seen = seen_.data();
                for (std::size_t i = 0; i < runs; ++i) {
                    const std::uint32_t hash = trigram_hash(bytes + i, 3);
                    if (auto* entry = index_.find(hash)) {
                        if (entry->line_stamp != stamp) {
                            entry->line_stamp = stamp;
                            ++values;
                            counts.add(entry->lanes);
                        }
                        continue;
                    }
                    // A trigram of no sample only adds to the line's count, once.
                    std::uint32_t slot = (hash * 2654435761u) >> (32 - bits);
                    bool fresh = true;
                    while (seen[slot].stamp == stamp) {
                        if (seen[slot].key == hash) {
                            fresh = false;
                            break;
                        }
                        slot = (slot + 1) & slot_mask;
                    }
                    if (!fresh)
                        continue;
                    seen[slot] = Seen{stamp, hash};
                    ++values;
                }
            }
        } else {
            decoded_.clear();
            values = append_trigram_set(line, decoded_);
            for (std::uint32_t value : decoded_) {
                if (const auto* entry = index_.find(value))
                    counts.add(entry->lanes);
            }
        }
        counts.drain();
        const std::array<std::uint16_t, 12>& common = counts.common;

        for (std::size_t k = 0; k < info_.size(); ++k) {
            const SampleInfo& sample = info_[k];
            const std::size_t a = values;
            const std::size_t b = sample.values;
            double dice;
            double contained = 0;
            if (a == 0 && b == 0) {
                dice = 1.0;
                contained = 1.0;
            } else if (a == 0 || b == 0 || common[k] == 0) {
                dice = 0.0;
            } else {
                dice = 2.0 * common[k] / static_cast<double>(a + b);
                contained = std::max(dice, 0.85 * common[k] / static_cast<double>(b));
            }
            terms_[k] = sample.weight * (sample.containment ? std::max(dice, contained) : dice);
            if (sample.anchor_wanted && contained > anchors_[k].score) {
                anchors_[k].score = contained;
                anchors_[k].line = number;
            }
        }
    }

    // The weighted similarity of the last scored line to sample k, as the window sum takes it.
    double term(std::size_t k) const { return terms_[k]; }
    const Anchor& anchor(std::size_t k) const { return anchors_[k]; }

private:
    // The trigrams of no sample in the line being scored, by the line's stamp: room for the
    // 1,998 of a 2,000-character line at one eighth load, which keeps most lookups at their
    // first slot.
    struct Seen {
        std::uint32_t stamp = 0;
        std::uint32_t key = 0;
    };
    static constexpr std::size_t table_size = 16384;

    // How many of a line's trigrams each sample holds: lanes are added up in one word and
    // emptied into `common` before one could overflow.
    struct SampleCounts {
        std::uint64_t lanes = 0;
        unsigned pending = 0;
        std::array<std::uint16_t, 12> common{};

        void add(std::uint64_t entry_lanes)
        {
            lanes += entry_lanes;
            if (++pending == lane_limit)
                drain();
        }
        void drain()
        {
            for (unsigned k = 0; k < 12; ++k)
                common[k] = static_cast<std::uint16_t>(common[k] + ((lanes >> (lane_bits * k)) & lane_limit));
            lanes = 0;
            pending = 0;
        }
    };

    SampleIndex& index_;
    const std::vector<SampleInfo>& info_;
    std::vector<Anchor> anchors_;
    std::array<double, 12> terms_{};
    std::vector<Seen> seen_;
    std::uint32_t stamp_ = 0;
    std::vector<std::uint32_t> decoded_;
};

// Trimming by Unicode White_Space with a fast path for ASCII, where nearly all lines stay.
std::string_view trimmed(std::string_view line)
{
    std::size_t from = 0;
    while (from < line.size() && (line[from] == ' ' || (line[from] >= 9 && line[from] <= 13)))
        ++from;
    std::size_t to = line.size();
    while (to > from && (line[to - 1] == ' ' || (line[to - 1] >= 9 && line[to - 1] <= 13)))
        --to;
    line = line.substr(from, to - from);
    if (!line.empty() && (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80))
        return text::trim(line);
    return line;
}

std::size_t alnum_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size() && count < 2;) {
        const auto c = text::decode_at(text, pos);
        if (c.valid && (text::is_letter(c.value) || text::is_digit(c.value)))
            ++count;
        pos += c.length;
    }
    return count;
}

// The character index where two texts first differ (the shorter length when one begins the
// other).
std::size_t first_difference(std::string_view a, std::string_view b)
{
    std::size_t index = 0;
    std::size_t pa = 0;
    std::size_t pb = 0;
    while (pa < a.size() && pb < b.size()) {
        const auto ca = text::decode_at(a, pa);
        const auto cb = text::decode_at(b, pb);
        if (ca.length != cb.length || a.substr(pa, ca.length) != b.substr(pb, cb.length))
            break;
        pa += ca.length;
        pb += cb.length;
        ++index;
    }
    return index;
}

std::string numbered(std::size_t number, std::string_view line)
{
    std::string n = std::to_string(number);
    std::string out;
    if (n.size() < 6)
        out.assign(6 - n.size(), ' ');
    out += n;
    out += '\t';
    out += cut_line(line, 300);
    out += '\n';
    return out;
}

}  // namespace

std::string describe_indentation(std::string_view line)
{
    const std::string_view rest = text::trim_start(line);
    const std::string_view lead = line.substr(0, line.size() - rest.size());
    std::uint64_t tabs = 0;
    std::uint64_t others = 0;
    for (std::size_t pos = 0; pos < lead.size();) {
        const auto c = text::decode_at(lead, pos);
        if (c.value == U'\t')
            ++tabs;
        else
            ++others;
        pos += c.length;
    }
    if (tabs == 0 && others == 0)
        return "без отступа";
    const std::string tab_phrase = tabs == 1
        ? std::string("табуляция")
        : std::to_string(tabs) + " " + std::string(plural(tabs, "табуляция", "табуляции", "табуляций"));
    const std::string space_phrase = others == 1
        ? std::string("пробел")
        : std::to_string(others) + " " + std::string(plural(others, "пробел", "пробела", "пробелов"));
    if (others == 0)
        return tab_phrase;
    if (tabs == 0)
        return space_phrase;
    return tab_phrase + " и " + space_phrase;
}

std::string text_excerpt(std::string_view text, std::size_t index)
{
    const std::size_t n = text::char_count(text);
    const std::size_t from = index > 40 ? index - 40 : 0;
    const std::size_t to = std::min(n, index + 60);
    const std::size_t from_byte = text::byte_offset_of_char(text, from);
    const std::size_t to_byte = text::byte_offset_of_char(text, to);
    std::string out;
    if (index > 40)
        out += "…";
    out.append(text.substr(from_byte, to_byte - from_byte));
    if (index + 60 < n)
        out += "…";
    return out;
}

std::string not_found_report(std::string_view file_text, std::string_view old_text)
{
    if (file_text.size() > 5242880)
        return "old_string не найден в файле: такого текста в нём нет. " + std::string(reminder)
               + ": найдите место поиском (Grep) и прочитайте его (Read с offset)";
    if (file_text.empty())
        return "old_string не найден: файл пуст — текст в него записывает Write";

    std::string_view old_body = old_text;
    if (old_body.ends_with('\n'))
        old_body.remove_suffix(1);
    std::vector<std::string_view> old_lines;
    for (std::size_t start = 0;;) {
        const auto feed = old_body.find('\n', start);
        std::string_view piece = old_body.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
        while (piece.ends_with('\r'))
            piece.remove_suffix(1);
        old_lines.push_back(piece);
        if (feed == std::string_view::npos)
            break;
        start = feed + 1;
    }
    const std::size_t m = old_lines.size();

    std::vector<std::size_t> samples;
    if (m <= 12) {
        for (std::size_t i = 0; i < m; ++i)
            samples.push_back(i);
    } else {
        for (std::size_t i = 0; i < 12; ++i)
            samples.push_back((m - 1) * i / 11);
    }
    double total_weight = 0;
    for (std::size_t s : samples)
        total_weight += s == 0 ? 2.0 : 1.0;

    std::vector<SampleInfo> info(samples.size());
    std::size_t sample_values = 0;
    std::vector<std::vector<std::uint32_t>> sample_sets;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const std::size_t s = samples[k];
        sample_sets.push_back(trigram_set(old_lines[s]));
        sample_values += sample_sets.back().size();
        info[k].line = s;
        info[k].values = sample_sets.back().size();
        info[k].weight = s == 0 ? 2.0 : 1.0;
        info[k].containment = s == 0 || s == m - 1;
        info[k].anchor_wanted = text::char_count(trimmed(old_lines[s])) >= 8;
    }
    SampleIndex index(sample_values);
    for (unsigned k = 0; k < samples.size(); ++k)
        for (std::uint32_t value : sample_sets[k])
            index.add(value, k);

    // One pass over the file. Each line's trigram set is built once and looked up once for all
    // samples; its similarity to sample s adds to the window that starts s lines earlier. A
    // window's sum is complete once the line of the last sample has passed, so the sums live in
    // a ring as long as the old text and each window is judged as soon as it is complete, in
    // file order, which keeps the earlier window on equal scores.
    const std::string_view first_old = trimmed(old_lines[0]);
    const bool first_is_distinct = alnum_count(first_old) >= 2;
    const std::size_t span = samples.back() + 1;
    std::size_t ring_size = 1;
    while (ring_size < span)
        ring_size *= 2;
    const std::size_t ring_mask = ring_size - 1;
    std::vector<double> ring(ring_size, 0.0);
    std::vector<std::uint8_t> candidate(ring_size, 0);

    std::size_t n = 0;
    for (std::size_t at = 0; at < file_text.size();) {
        const auto feed = file_text.find('\n', at);
        ++n;
        at = feed == std::string_view::npos ? file_text.size() : feed + 1;
    }
    const std::size_t last_start = n > m ? n - m : 0;

    bool anchored = false;
    double anchored_best = -1;
    std::size_t anchored_place = 0;
    double window_best = -1;
    std::size_t window_place = 0;
    const auto judge = [&](std::size_t r) {
        double& sum = ring[r & ring_mask];
        const double window = sum / total_weight;
        if (candidate[r & ring_mask] != 0) {
            if (!anchored || window > anchored_best) {
                anchored_best = window;
                anchored_place = r;
            }
            anchored = true;
        }
        if (r <= last_start && window > window_best + 1e-9) {
            window_best = window;
            window_place = r;
        }
        sum = 0.0;
    };

    LineScorer scorer(index, info);
    std::string_view previous;
    bool have_previous = false;
    std::size_t j = 0;
    for (std::size_t at = 0; at < file_text.size(); ++j) {
        const auto feed = file_text.find('\n', at);
        const std::size_t end = feed == std::string_view::npos ? file_text.size() : feed;
        std::string_view line = file_text.substr(at, end - at);
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        at = feed == std::string_view::npos ? file_text.size() : feed + 1;

        // A line equal to the one before it has the same scores, and cannot move an anchor,
        // which only a strictly higher score does (runs of blank or one-character lines).
        if (!have_previous || line != previous) {
            scorer.score(line, j);
            previous = line;
            have_previous = true;
        }
        candidate[j & ring_mask] = first_is_distinct && line.size() >= first_old.size() && trimmed(line) == first_old;
        for (std::size_t k = 0; k < info.size(); ++k) {
            const std::size_t s = info[k].line;
            if (j >= s)
                ring[(j - s) & ring_mask] += scorer.term(k);
        }
        if (j + 1 >= span)
            judge(j + 1 - span);
    }
    for (std::size_t r = n >= span ? n - span + 1 : 0; r < n; ++r)
        judge(r);

    std::size_t place = 0;
    double best = -1;
    if (anchored) {
        best = std::max(anchored_best, 0.3);
        place = anchored_place;
    } else {
        best = window_best;
        place = window_place;
        if (best < 0.3) {
            // Sample by sample, the first line of each sample's highest score: a later
            // sample wins only with a strictly higher score.
            for (std::size_t k = 0; k < samples.size(); ++k) {
                const Anchor& anchor = scorer.anchor(k);
                if (!info[k].anchor_wanted || anchor.score <= best || anchor.score < 0.6)
                    continue;
                best = anchor.score;
                place = anchor.line > samples[k] ? anchor.line - samples[k] : 0;
            }
        }
        if (best < 0.3)
            return "old_string не найден в файле, и похожего места в нём нет. " + std::string(reminder)
                   + ": прочитайте нужную часть файла (Read) и возьмите текст оттуда точно";
    }

    // The lines the report shows and compares, from the line before the place on.
    const std::size_t shown = std::min(m, n - place);
    const std::size_t first_kept = place > 0 ? place - 1 : 0;
    std::vector<std::string_view> file_lines;
    file_lines.reserve(place + shown + 1 - first_kept);
    j = 0;
    for (std::size_t at = 0; at < file_text.size() && j <= place + shown; ++j) {
        const auto feed = file_text.find('\n', at);
        const std::size_t end = feed == std::string_view::npos ? file_text.size() : feed;
        if (j >= first_kept) {
            std::string_view line = file_text.substr(at, end - at);
            if (feed != std::string_view::npos && line.ends_with('\r'))
                line.remove_suffix(1);
            file_lines.push_back(line);
        }
        at = feed == std::string_view::npos ? file_text.size() : feed + 1;
    }
    const auto file_line_at = [&](std::size_t i) { return file_lines[i - first_kept]; };

    const std::size_t p = place;
    const std::string label = shown == 1
        ? "строка " + std::to_string(p + 1)
        : "строки " + std::to_string(p + 1) + "–" + std::to_string(p + shown);

    const std::size_t a = p > 0 ? p - 1 : 0;
    const std::size_t b = std::min({n, p + shown + 1, a + 20});
    std::string excerpt;
    for (std::size_t i = a; i < b; ++i)
        excerpt += numbered(i + 1, file_line_at(i));
    std::string rest;
    if (b < p + shown) {
        const std::size_t more = p + shown - b;
        rest = "… ещё " + std::to_string(more) + " " + std::string(plural(more, "строка", "строки", "строк"))
               + " — Read с offset " + std::to_string(b + 1) + "\n";
    }

    std::string diagnosis;
    for (std::size_t k = 0; k < shown && diagnosis.empty(); ++k) {
        const std::string_view file_line = trimmed(file_line_at(p + k));
        const std::string_view old_line = trimmed(old_lines[k]);
        if (file_line != old_line) {
            const std::size_t at = first_difference(file_line, old_line);
            diagnosis = "Первое расхождение — строка " + std::to_string(p + k + 1) + ": в файле «"
                        + text_excerpt(file_line, at) + "», в old_string «" + text_excerpt(old_line, at) + "».";
        }
    }
    for (std::size_t k = 0; k < shown && diagnosis.empty(); ++k) {
        if (text::trim_end(file_line_at(p + k)) != text::trim_end(old_lines[k]))
            diagnosis = "Отличаются только отступы: в строке " + std::to_string(p + k + 1) + " в файле — "
                        + describe_indentation(file_line_at(p + k)) + ", а в old_string — "
                        + describe_indentation(old_lines[k]) + ".";
    }
    if (diagnosis.empty()) {
        if (n - p >= m)
            diagnosis = "Отличаются только пробелы внутри строк.";
        else
            diagnosis = "В old_string больше строк, чем осталось в файле после строки " + std::to_string(p + 1) + ".";
    }

    return "old_string не найден в файле: такого текста в нём нет. " + std::string(reminder) + ". Ближе всего — "
           + label + ", вот как это место выглядит сейчас (номер и табуляция в начале строки — не часть текста):\n"
           + excerpt + rest + diagnosis;
}

}  // namespace kavra::agent
