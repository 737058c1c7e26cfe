/*
 * Turns a MemoryNote into its file text and back, and into JSON for the front end. On the way out,
 * note_file_text passes the header strings through front_matter_value, which quotes what would not
 * survive as plain text. On the way in, parse_note_file splits header from body, hands each value
 * to unquote_value, which undoes the quoting, and the dates to parse_note_date. The two directions
 * have to be changed together, or a saved value reads back differently. No state is kept between
 * calls, and damaged input leads to fallback values instead of an error.
 */
#include "ext/memory/note.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/json_string.hpp"
#include "core/text.hpp"

namespace kavra::ext {

namespace {

constexpr std::array<std::string_view, 4> note_types = {"user", "feedback", "project", "reference"};

bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether a YAML reader would take the plain value as a number: 42, 1., .5, 1e5, -inf, NaN.
bool looks_like_float(std::string_view value)
{
    std::size_t i = 0;
    if (i < value.size() && (value[i] == '+' || value[i] == '-'))
        ++i;
    std::string_view rest = value.substr(i);
    std::string lower = text::ascii_lower(rest);
    if (lower == "inf" || lower == "infinity" || lower == "nan")
        return true;
    // Digits before and after the dot share one counter, so "1." and ".5" pass, while a lone "."
    // or "-" ends with zero digits and fails.
    std::size_t digits = 0;
    while (i < value.size() && is_ascii_digit(value[i])) {
        ++i;
        ++digits;
    }
    if (i < value.size() && value[i] == '.') {
        ++i;
        while (i < value.size() && is_ascii_digit(value[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    // An exponent needs a digit of its own: "1e5" is a number, "1e" and "1e+" are text.
    if (i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
        ++i;
        if (i < value.size() && (value[i] == '+' || value[i] == '-'))
            ++i;
        std::size_t exponent_digits = 0;
        while (i < value.size() && is_ascii_digit(value[i])) {
            ++i;
            ++exponent_digits;
        }
        if (exponent_digits == 0)
            return false;
    }
    return i == value.size();
}

// A needless yes only costs a pair of quotes, while a wrong no changes the value when the file is
// next read, so doubtful values are quoted.
bool needs_quotes(std::string_view value)
{
    // An empty value after the colon would open a section in parse_note_file, and outer spaces
    // would be trimmed away there.
    if (value.empty() || text::trim(value).size() != value.size())
        return true;
    for (std::size_t pos = 0; pos < value.size();) {
        // A line feed left plain would end the header line early. Bytes that do not decode are
        // passed over.
        auto c = text::decode_at(value, pos);
        if (c.valid && is_control(c.value))
            return true;
        pos += c.length;
    }
    constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
    if (indicators.find(value.front()) != std::string_view::npos)
        return true;
    // Left plain, "issue #5" would lose its tail as a comment and "a: b" would read as a nested
    // mapping; "C#" and "a:b" need no quotes.
    if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos
        || value.back() == ':')
        return true;
    constexpr std::array<std::string_view, 8> keywords = {"~", "no", "on", "yes", "off", "true", "null", "false"};
    std::string lower = text::ascii_lower(value);
    for (auto keyword : keywords)
        if (lower == keyword)
            return true;
    return looks_like_float(value);
}

std::string json_string_literal(std::string_view value)
{
    std::string out;
    append_json_string(out, value);
    return out;
}

// Full-string integer parse: an optional sign (a minus only when `allow_minus`) and digits.
template<typename T>
std::optional<T> parse_integer(std::string_view text, bool allow_minus)
{
    bool plus = !text.empty() && text.front() == '+';
    if (plus)
        text.remove_prefix(1);
    // from_chars takes a minus but no plus; one sign at most.
    if (text.empty() || text.front() == '+' || (text.front() == '-' && (plus || !allow_minus)))
        return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first foreign byte, so the end test is what refuses "12a". A
    // number too big for T comes back as an error code.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Days from 1970-01-01 to a proleptic Gregorian date, with every step checked: a year that far
// out gives none instead of overflowing.
std::optional<std::int64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March here, so January and February belong to the year before and the
    // leap day falls last.
    std::int64_t y = 0;
    if (__builtin_sub_overflow(year, month <= 2 ? 1 : 0, &y))
        return std::nullopt;
    // Keeps y - 399 in the next step from overflowing.
    if (y < std::numeric_limits<std::int64_t>::min() + 399)
        return std::nullopt;
    // Rounds down for negative years as well: y = -1 gives era -1 and year_of_era 399, where plain
    // division would give era 0.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t year_of_era = y - era * 400;
    // Counts days from 1 March. For 1970-01-01, y is 1969, so era is 4, year_of_era is 369 and
    // day_of_year is (153 * 10 + 2) / 5 + 1 - 1 = 306. That makes day_of_era 135080, and 4 *
    // 146097 + 135080 - 719468 = 0.
    std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    std::int64_t days = 0;
    if (__builtin_mul_overflow(era, std::int64_t{146097}, &days))
        return std::nullopt;
    if (__builtin_add_overflow(days, day_of_era - 719468, &days))
        return std::nullopt;
    return days;
}

struct CivilDate {
    __int128 year;
    unsigned month;
    unsigned day;
};

// The inverse, in 128-bit arithmetic so every 64-bit day count has its date.
CivilDate civil_from_days(__int128 days)
{
    // Moves day zero from 1970-01-01 to 0000-03-01, the start of an era. The division below rounds
    // down, which keeps day_of_era between 0 and 146096.
    days += 719468;
    __int128 era = (days >= 0 ? days : days - 146096) / 146097;
    auto day_of_era = static_cast<std::int64_t>(days - era * 146097);
    // Takes the leap days out before dividing by 365: one per 1460 days, with the skipped century
    // ones put back and the era's last day held in year 399. Day 135080 gives (135080 - 92 + 3 -
    // 0) / 365 = 369.
    std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    __int128 year = static_cast<__int128>(year_of_era) + era * 400;
    std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // mp counts months with March as 0, so 10 and 11 are January and February of the next calendar
    // year. With day_of_year 306, mp is 1532 / 153 = 10, which gives day 1 of month 1.
    std::int64_t mp = (5 * day_of_year + 2) / 153;
    auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
    auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {year + (month <= 2 ? 1 : 0), month, day};
}

std::string int128_text(__int128 value)
{
    bool negative = value < 0;
    // Negating in the unsigned type also works for the smallest value, whose positive counterpart
    // does not fit __int128.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    // The width of four counts the sign, as printf's "%04d" does.
    std::size_t width = negative ? 3 : 4;
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return negative ? "-" + digits : digits;
}

// Takes 0 to 99; 100 would put a colon in first place.
std::string two_digits(unsigned value)
{
    return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// Splits at `separator` into at most `limit` chunks, the last taking the rest.
std::vector<std::string_view> split_limited(std::string_view text, char separator, std::size_t limit)
{
    std::vector<std::string_view> chunks;
    while (chunks.size() + 1 < limit) {
        auto at = text.find(separator);
        if (at == std::string_view::npos)
            break;
        chunks.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    chunks.push_back(text);
    return chunks;
}

// A missing key gives an empty view, so absent and empty look alike to callers. The view points
// into the map, which must outlive it.
std::string_view field(const std::map<std::string, std::string, std::less<>>& fields, std::string_view name)
{
    auto found = fields.find(name);
    return found == fields.end() ? std::string_view() : std::string_view(found->second);
}

// The nested field when it is not empty, else the flat one; none when both are empty.
std::optional<std::string_view> field_pair(const std::map<std::string, std::string, std::less<>>& fields,
                                           std::string_view nested, std::string_view flat)
{
    auto value = field(fields, nested);
    if (value.empty())
        value = field(fields, flat);
    if (value.empty())
        return std::nullopt;
    return value;
}

}  // namespace

OrderedJson note_to_json(const MemoryNote& note)
{
    return OrderedJson{{"id", note.id},
                       {"title", note.title},
                       {"description", note.description},
                       {"type", note.type},
                       {"text", note.text},
                       {"createdAt", note.created_at},
                       {"updatedAt", note.updated_at}};
}

bool is_note_type(std::string_view type)
{
    for (auto known : note_types)
        if (type == known)
            return true;
    return false;
}

// unquote_value reads back both forms: Trip plan is written as it stands, while the word yes goes
// out inside quotes.
std::string front_matter_value(std::string_view value)
{
    return needs_quotes(value) ? json_string_literal(value) : std::string(value);
}

std::string unquote_value(std::string_view value)
{
    if (!value.empty() && value.front() == '"') {
        // With exceptions off, a bad literal gives a value that is not a string. The code below
        // then only peels off the outer quotes, so an unfinished "half becomes half.
        auto parsed = Json::parse(value, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_string())
            return parsed.get<std::string>();
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        return std::string(value);
    }
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        std::string_view inner = value.substr(1, value.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < inner.size(); ++i) {
            out += inner[i];
            // The first quote of a pair is already in out, so the second is skipped: 'it''s'
            // becomes it's.
            if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'')
                ++i;
        }
        return out;
    }
    auto comment = value.find(" #");
    if (comment != std::string_view::npos)
        return std::string(text::trim_end(value.substr(0, comment)));
    return std::string(value);
}

std::optional<std::int64_t> parse_note_date(std::optional<std::string_view> raw)
{
    if (!raw)
        return std::nullopt;
    std::string_view value = text::trim(*raw);
    // A bare integer is tried first, so "2024" means 2024 seconds after the epoch and not a year.
    if (auto seconds = parse_integer<std::int64_t>(value, /*allow_minus=*/true))
        return seconds;

    std::string_view date_part = value;
    std::optional<std::string_view> time_part;
    auto split = value.find_first_of("T ");
    if (split != std::string_view::npos) {
        date_part = value.substr(0, split);
        time_part = value.substr(split + 1);
    }
    auto chunks = split_limited(date_part, '-', 3);
    if (chunks.size() != 3)
        return std::nullopt;
    auto year = parse_integer<std::int64_t>(chunks[0], /*allow_minus=*/true);
    auto month = parse_integer<std::uint32_t>(chunks[1], /*allow_minus=*/false);
    auto day = parse_integer<std::uint32_t>(chunks[2], /*allow_minus=*/false);
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31)
        return std::nullopt;
    auto days = days_from_civil(*year, *month, *day);
    if (!days)
        return std::nullopt;
    std::int64_t seconds = 0;
    if (__builtin_mul_overflow(*days, std::int64_t{86400}, &seconds))
        return std::nullopt;
    if (!time_part)
        return seconds;

    // Only the first eight bytes count: fractions, "Z" and zone offsets are ignored, so the
    // time is always read as UTC.
    std::string_view clock = time_part->size() >= 8 ? time_part->substr(0, 8) : *time_part;
    // The limit of four lets a surplus colon show up as a fourth field, which the count below
    // refuses. A bad time refuses the whole date: "2024-05-06T10:20" gives none, not midnight.
    auto fields = split_limited(clock, ':', 4);
    if (fields.size() != 3)
        return std::nullopt;
    auto hour = parse_integer<std::uint32_t>(fields[0], false);
    auto minute = parse_integer<std::uint32_t>(fields[1], false);
    auto second = parse_integer<std::uint32_t>(fields[2], false);
    // Second 60 is let in for leap seconds; 23:59:60 makes 86400 and lands on the next midnight.
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::int64_t time_of_day = *hour * 3600 + *minute * 60 + *second;
    if (__builtin_add_overflow(seconds, time_of_day, &seconds))
        return std::nullopt;
    return seconds;
}

std::string format_note_date(std::int64_t seconds)
{
    // Division cuts towards zero, so negative seconds need a step back: -1 gives day 0 and rest
    // -1, corrected to day -1 and rest 86399, which prints as 1969-12-31T23:59:59Z.
    __int128 days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    CivilDate date = civil_from_days(days);
    auto hour = static_cast<unsigned>(rest / 3600);
    auto minute = static_cast<unsigned>(rest % 3600 / 60);
    auto second = static_cast<unsigned>(rest % 60);
    return int128_text(date.year) + "-" + two_digits(date.month) + "-" + two_digits(date.day) + "T" + two_digits(hour)
        + ":" + two_digits(minute) + ":" + two_digits(second) + "Z";
}

std::string note_file_text(const MemoryNote& note)
{
    std::string out = "---\n";
    out += "name: " + front_matter_value(note.id) + "\n";
    out += "title: " + front_matter_value(note.title) + "\n";
    out += "description: " + front_matter_value(note.description) + "\n";
    // The empty value opens a section in parse_note_file, and the indent of the next lines makes
    // them "metadata.type" and so on, so the two spaces matter.
    out += "metadata:\n";
    out += "  type: " + front_matter_value(note.type) + "\n";
    out += "  created: " + format_note_date(note.created_at) + "\n";
    out += "  updated: " + format_note_date(note.updated_at) + "\n";
    out += "---\n\n";
    // The text is written raw. A "---" line inside it stays in the body, because the reader stops
    // at the first closing line.
    out += note.text;
    out += "\n";
    return out;
}

MemoryNote parse_note_file(std::string id, std::string_view text, const IndexTitles& index_titles,
                           std::int64_t file_time)
{
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.starts_with(bom))
        text.remove_prefix(bom.size());

    std::map<std::string, std::string, std::less<>> fields;
    std::string_view body = text;
    if (text.starts_with("---\n") || text.starts_with("---\r\n")) {
        // Fields gather here and count only once the closing line is found. Without it the whole
        // text stays the body and no field is used.
        std::map<std::string, std::string, std::less<>> found;
        std::optional<std::string> section;
        std::size_t pos = text.find('\n') + 1;
        bool closed = false;
        while (pos < text.size()) {
            auto end = text.find('\n', pos);
            std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
            std::string_view line = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                line.remove_suffix(1);
            pos = next;
            if (text::trim_end(line) == "---") {
                closed = true;
                body = text.substr(pos);
                break;
            }
            std::string_view trimmed = text::trim(line);
            if (trimmed.empty() || trimmed.front() == '#')
                continue;
            auto colon = trimmed.find(':');
            if (colon == std::string_view::npos)
                continue;
            std::string key(text::trim(trimmed.substr(0, colon)));
            std::string_view value = text::trim(trimmed.substr(colon + 1));
            bool nested = line.front() == ' ' || line.front() == '\t';
            if (nested) {
                // An indented line with no open section is dropped. Under "metadata:", an indented
                // "type: project" is stored as "metadata.type".
                if (section)
                    found[*section + "." + key] = unquote_value(value);
                continue;
            }
            // A key with nothing after it opens a section and is not stored, so a bare "title:"
            // counts as no title.
            if (value.empty()) {
                section = key;
                continue;
            }
            // Closes the section, so later indented lines do not attach to it. A repeated key
            // keeps its last value.
            section.reset();
            found[key] = unquote_value(value);
        }
        if (closed)
            fields = std::move(found);
    }

    MemoryNote note;
    auto type = field_pair(fields, "metadata.type", "type");
    note.type = type && is_note_type(*type) ? std::string(*type) : "user";
    note.created_at = parse_note_date(field_pair(fields, "metadata.created", "created")).value_or(file_time);
    std::int64_t updated = parse_note_date(field_pair(fields, "metadata.updated", "updated")).value_or(file_time);
    // Keeps updated_at from falling below created_at: created 200 with updated 100 gives 200 for
    // both.
    note.updated_at = std::max(note.created_at, updated);

    auto title = field(fields, "title");
    if (!title.empty()) {
        note.title = title;
    } else if (auto indexed = index_titles.find(id); indexed != index_titles.end() && !indexed->second.empty()) {
        note.title = indexed->second;
    } else {
        note.title = id;
        for (char& c : note.title)
            if (c == '-')
                c = ' ';
    }
    note.description = field(fields, "description");

    while (!body.empty() && (body.front() == '\r' || body.front() == '\n'))
        body.remove_prefix(1);
    note.text = text::trim_end(body);
    // Moved last because the title lookup above still needs id.
    note.id = std::move(id);
    return note;
}

}  // namespace kavra::ext
