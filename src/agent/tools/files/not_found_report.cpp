#include "agent/tools/files/not_found_report.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "agent/tools/files/file_text.hpp"
#include "agent/tools/files/trigrams.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace {

constexpr std::string_view reminder = "Не набирайте old_string по памяти — скопируйте его из файла";

// Which sampled old lines hold a trigram: an open-addressing table from trigram to a bit mask
// of sample numbers, so each file line's trigrams are looked up once for all samples.
class SampleIndex {
public:
    explicit SampleIndex(std::size_t values)
    {
        std::size_t size = 16;
        while (size < values * 2)
            size *= 2;
        keys_.assign(size, 0);
        masks_.assign(size, 0);
        used_.assign(size, 0);
    }
    void add(std::uint32_t key, unsigned sample)
    {
        std::size_t i = slot(key);
        masks_[i] |= static_cast<std::uint16_t>(1u << sample);
    }
    std::uint16_t find(std::uint32_t key) const
    {
        for (std::size_t i = start_of(key);; i = (i + 1) & (keys_.size() - 1)) {
            if (!used_[i])
                return 0;
            if (keys_[i] == key)
                return masks_[i];
        }
    }

private:
    std::size_t start_of(std::uint32_t key) const { return (key * 2654435761u) & (keys_.size() - 1); }
    std::size_t slot(std::uint32_t key)
    {
        for (std::size_t i = start_of(key);; i = (i + 1) & (keys_.size() - 1)) {
            if (!used_[i]) {
                used_[i] = 1;
                keys_[i] = key;
                return i;
            }
            if (keys_[i] == key)
                return i;
        }
    }
    std::vector<std::uint32_t> keys_;
    std::vector<std::uint16_t> masks_;
    std::vector<std::uint8_t> used_;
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

    std::vector<std::string_view> file_lines;
    file_lines.reserve(static_cast<std::size_t>(std::count(file_text.begin(), file_text.end(), '\n')) + 1);
    for (std::size_t start = 0; start < file_text.size();) {
        const auto feed = file_text.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? file_text.size() : feed;
        std::string_view line = file_text.substr(start, end - start);
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        file_lines.push_back(line);
        start = feed == std::string_view::npos ? file_text.size() : feed + 1;
    }
    const std::size_t n = file_lines.size();
    if (n == 0)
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

    // One pass over the file: each line's trigram set is built once and looked up once; the
    // similarity to every sample gives the window scores (score[r] sums over the samples s of
    // the window at r) and each sample's best anchor line.
    std::vector<std::vector<std::uint32_t>> sample_sets;
    std::size_t sample_values = 0;
    for (std::size_t s : samples) {
        sample_sets.push_back(trigram_set(old_lines[s]));
        sample_values += sample_sets.back().size();
    }
    SampleIndex index(sample_values);
    for (unsigned k = 0; k < samples.size(); ++k)
        for (std::uint32_t value : sample_sets[k])
            index.add(value, k);

    struct Anchor {
        bool wanted = false;
        double score = -1;
        std::size_t line = 0;
    };
    std::vector<Anchor> anchors(samples.size());
    for (std::size_t k = 0; k < samples.size(); ++k)
        anchors[k].wanted = text::char_count(trimmed(old_lines[samples[k]])) >= 8;

    std::vector<double> score(n, 0.0);
    std::vector<std::uint32_t> file_set;
    std::vector<std::uint32_t> common(samples.size());
    for (std::size_t j = 0; j < n; ++j) {
        file_set.clear();
        append_trigram_set(file_lines[j], file_set);
        std::fill(common.begin(), common.end(), 0);
        for (std::uint32_t value : file_set) {
            for (std::uint16_t mask = index.find(value); mask != 0; mask &= static_cast<std::uint16_t>(mask - 1))
                ++common[static_cast<std::size_t>(__builtin_ctz(mask))];
        }
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const std::size_t s = samples[k];
            const std::size_t a = file_set.size();
            const std::size_t b = sample_sets[k].size();
            double dice;
            double contained = 0;
            if (a == 0 && b == 0) {
                dice = 1.0;
                contained = 1.0;
            } else if (a == 0 || b == 0) {
                dice = 0.0;
            } else {
                dice = 2.0 * common[k] / static_cast<double>(a + b);
                contained = std::max(dice, 0.85 * common[k] / static_cast<double>(b));
            }
            if (j >= s) {
                const bool containment = s == 0 || s == m - 1;
                score[j - s] += (s == 0 ? 2.0 : 1.0) * (containment ? std::max(dice, contained) : dice);
            }
            if (anchors[k].wanted && contained > anchors[k].score) {
                anchors[k].score = contained;
                anchors[k].line = j;
            }
        }
    }

    std::size_t place = 0;
    double best = -1;
    const std::string_view first_old = trimmed(old_lines[0]);
    bool anchored = false;
    if (alnum_count(first_old) >= 2) {
        for (std::size_t r = 0; r < n; ++r) {
            if (file_lines[r].size() < first_old.size() || trimmed(file_lines[r]) != first_old)
                continue;
            const double window = score[r] / total_weight;
            if (!anchored || window > best) {
                best = window;
                place = r;
            }
            anchored = true;
        }
        if (anchored)
            best = std::max(best, 0.3);
    }
    if (!anchored) {
        const std::size_t last_start = n > m ? n - m : 0;
        for (std::size_t r = 0; r <= last_start; ++r) {
            const double window = score[r] / total_weight;
            if (window > best + 1e-9) {
                best = window;
                place = r;
            }
        }
        if (best < 0.3) {
            // Sample by sample, the first line of each sample's highest score: a later
            // sample wins only with a strictly higher score.
            for (std::size_t k = 0; k < samples.size(); ++k) {
                const Anchor& anchor = anchors[k];
                if (!anchor.wanted || anchor.score <= best || anchor.score < 0.6)
                    continue;
                best = anchor.score;
                place = anchor.line > samples[k] ? anchor.line - samples[k] : 0;
            }
        }
        if (best < 0.3)
            return "old_string не найден в файле, и похожего места в нём нет. " + std::string(reminder)
                   + ": прочитайте нужную часть файла (Read) и возьмите текст оттуда точно";
    }

    const std::size_t p = place;
    const std::size_t shown = std::min(m, n - p);
    const std::string label = shown == 1
        ? "строка " + std::to_string(p + 1)
        : "строки " + std::to_string(p + 1) + "–" + std::to_string(p + shown);

    const std::size_t a = p > 0 ? p - 1 : 0;
    const std::size_t b = std::min({n, p + shown + 1, a + 20});
    std::string excerpt;
    for (std::size_t i = a; i < b; ++i)
        excerpt += numbered(i + 1, file_lines[i]);
    std::string rest;
    if (b < p + shown) {
        const std::size_t more = p + shown - b;
        rest = "… ещё " + std::to_string(more) + " " + std::string(plural(more, "строка", "строки", "строк"))
               + " — Read с offset " + std::to_string(b + 1) + "\n";
    }

    std::string diagnosis;
    for (std::size_t k = 0; k < shown && diagnosis.empty(); ++k) {
        const std::string_view file_line = trimmed(file_lines[p + k]);
        const std::string_view old_line = trimmed(old_lines[k]);
        if (file_line != old_line) {
            const std::size_t at = first_difference(file_line, old_line);
            diagnosis = "Первое расхождение — строка " + std::to_string(p + k + 1) + ": в файле «"
                        + text_excerpt(file_line, at) + "», в old_string «" + text_excerpt(old_line, at) + "».";
        }
    }
    for (std::size_t k = 0; k < shown && diagnosis.empty(); ++k) {
        if (text::trim_end(file_lines[p + k]) != text::trim_end(old_lines[k]))
            diagnosis = "Отличаются только отступы: в строке " + std::to_string(p + k + 1) + " в файле — "
                        + describe_indentation(file_lines[p + k]) + ", а в old_string — "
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
