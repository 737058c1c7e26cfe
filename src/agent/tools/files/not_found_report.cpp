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

// Many trigram sets in one buffer: set i is values[starts[i], starts[i + 1]).
class TrigramTable {
public:
    void add(std::string_view line)
    {
        if (starts_.empty())
            starts_.push_back(0);
        append_trigram_set(line, values_);
        starts_.push_back(values_.size());
    }
    std::span<const std::uint32_t> operator[](std::size_t i) const
    {
        return std::span<const std::uint32_t>(values_.data() + starts_[i], starts_[i + 1] - starts_[i]);
    }

private:
    std::vector<std::uint32_t> values_;
    std::vector<std::size_t> starts_;
};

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

    const auto spans = split_text_lines(file_text);
    const std::size_t n = spans.size();
    if (n == 0)
        return "old_string не найден: файл пуст — текст в него записывает Write";
    std::vector<std::string_view> file_lines;
    file_lines.reserve(n);
    for (const auto& s : spans)
        file_lines.push_back(file_text.substr(s.start, s.text_end - s.start));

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

    TrigramTable file_sets;
    for (auto line : file_lines)
        file_sets.add(line);
    TrigramTable old_sets;
    for (auto line : old_lines)
        old_sets.add(line);

    auto window_score = [&](std::size_t r) {
        double sum = 0;
        for (std::size_t s : samples) {
            if (r + s >= n)
                continue;
            const bool containment = s == 0 || s == m - 1;
            sum += (s == 0 ? 2.0 : 1.0) * trigram_similarity(file_sets[r + s], old_sets[s], containment);
        }
        return sum / total_weight;
    };

    std::size_t place = 0;
    double best = -1;
    const std::string_view first_old = text::trim(old_lines[0]);
    bool anchored = false;
    if (alnum_count(first_old) >= 2) {
        for (std::size_t r = 0; r < n; ++r) {
            if (text::trim(file_lines[r]) != first_old)
                continue;
            const double score = window_score(r);
            if (!anchored || score > best) {
                best = score;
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
            const double score = window_score(r);
            if (score > best + 1e-9) {
                best = score;
                place = r;
            }
        }
        if (best < 0.3) {
            for (std::size_t s : samples) {
                if (text::char_count(text::trim(old_lines[s])) < 8)
                    continue;
                for (std::size_t j = 0; j < n; ++j) {
                    const double score = trigram_similarity(file_sets[j], old_sets[s], true);
                    if (score > best && score >= 0.6) {
                        best = score;
                        place = j > s ? j - s : 0;
                    }
                }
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
        const std::string_view file_line = text::trim(file_lines[p + k]);
        const std::string_view old_line = text::trim(old_lines[k]);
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
