/*
 * Turns the host part of a URL into a typed, normalised UrlHost and writes such hosts back as
 * text. The parser picks a route by syntax: brackets mean IPv6, an opaque host is merely checked
 * and percent-encoded, and anything else is decoded, mapped to ASCII and checked for forbidden
 * bytes. A mapped name that ends in a number is then read as IPv4, with no way back to being a
 * domain. Failures travel as Result errors with a specific detail. The one piece of shared state
 * is the ICU handle, opened on first need.
 */
#include "core/url_host.hpp"

#include <unicode/uidna.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "core/url_encoding.hpp"
#include "core/text.hpp"

namespace kavra {
namespace {

// Host failures share one code and one message; the detail alone tells them apart.
Error host_error(std::string detail)
{
    return Error{ErrorCode::invalid_argument, "неверное имя сервера в адресе", std::move(detail)};
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_hex(char c)
{
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

using text::ascii_lower;

// Requires a hexadecimal digit, which callers check with is_ascii_hex first; 'g' would give 16
// rather than an error. Inside this unnamed namespace it hides the function of the same name from
// url_encoding.hpp, which returns -1 instead.
int hex_digit_value(char c)
{
    if (is_ascii_digit(c))
        return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

// "%" is not listed, so an opaque host may keep its percent escapes.
bool is_forbidden_host_byte(unsigned char c)
{
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Domains are tested after percent-decoding, so a "%" still present was never a valid escape, as
// in "a%zz", and the name is refused.
bool is_forbidden_domain_byte(unsigned char c)
{
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, so callers may use back() without a check: "" gives one empty part
// and "a." gives "a" and "". The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_on_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address: decimal, octal after a leading "0", hex after "0x". Values
// past 2^32 are held at a ceiling, since any of them makes the address invalid anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input)
{
    // An empty part is no number, which makes "1..2" an invalid address.
    if (input.empty())
        return std::nullopt;
    unsigned radix = 10;
    // The length test leaves a lone "0" to the decimal branch.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" has no digits left and counts as 0.
    if (input.empty())
        return 0;
    // The ceiling lies above the largest limit parse_ipv4 compares with, 2^32, and is low enough
    // that one more step, times 16 plus 15, cannot overflow 64 bits.
    constexpr std::uint64_t ceiling = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex(c))
            digit = static_cast<unsigned>(hex_digit_value(c));
        else if (radix == 10 && is_ascii_digit(c))
            digit = static_cast<unsigned>(c - '0');
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = static_cast<unsigned>(c - '0');
        else
            return std::nullopt;
        value = value * radix + digit;
        // The loop goes on after reaching the ceiling, because a later bad character still has to
        // make the part "not a number" instead of a number out of range.
        if (value > ceiling)
            value = ceiling;
    }
    return value;
}

// A name whose last label (ignoring one trailing dot) is a number must be read as IPv4:
// "foo.0x10" is no domain, it is an invalid address.
bool ends_in_a_number(std::string_view text)
{
    std::vector<std::string_view> parts = split_on_dots(text);
    if (parts.back().empty()) {
        // Empty text has no last label to look at.
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        // Digits are tested apart from parse_ipv4_number because "09" is not valid octal yet still
        // counts as a number. The name then fails as an IPv4 address instead of passing as a
        // domain.
        bool all_digits = true;
        for (char c : last)
            all_digits = all_digits && is_ascii_digit(c);
        if (all_digits)
            return true;
    }
    // What can still succeed here is the hex form, since decimal and octal labels consist of
    // digits and have returned already.
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts plus a trailing dot. "1.256" is valid: the last part has three bytes
// to fill, so the result is 1.0.1.0.
Result<std::uint32_t> parse_ipv4(std::string_view text)
{
    std::vector<std::string_view> parts = split_on_dots(text);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return host_error("IPv4 address has more than four parts");
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return host_error("IPv4 address part is not a number");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return host_error("IPv4 address part is out of range");
    }
    // The last part fills every byte the earlier parts left: 1.2.3 puts 3 in the last two.
    const unsigned free_bytes = 5 - static_cast<unsigned>(numbers.size());
    // With three parts free_bytes is 2, so the last one must be below 65536. With a single part
    // the limit is 2^32, which also catches values held at the ceiling.
    if (numbers.back() >= (std::uint64_t{1} << (8 * free_bytes)))
        return host_error("IPv4 address is out of range");
    std::uint64_t address = numbers.back();
    // The first part goes to the top byte, the second to the next: 1.2.3 becomes 0x01020003.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Takes the text between the brackets. `piece` is the next slot to fill and `compress` the slot
// just after a "::". Pieces are stored left to right as they come, and those after the "::" move
// to the end once the input is used up.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input)
{
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    // Reading past the end gives -1, so lookahead needs no bounds checks. Bytes are widened as
    // unsigned, which keeps 0xFF from looking like the end.
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return host_error("IPv6 address starts with a single colon");
        // A leading "::" has no piece before it, so both colons are consumed here and one zero
        // slot is counted.
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8)
            return host_error("IPv6 address has too many pieces");
        // Single separators are consumed right after their piece, so a colon at this point is the
        // second one of a "::". It takes one slot for the zero run, which may stretch later.
        if (at(p) == ':') {
            if (compress)
                return host_error("IPv6 address has two compressed runs");
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four digits are taken; a fifth is then met where a colon is expected and fails
        // as an invalid character.
        while (length < 4 && at(p) != -1 && is_ascii_hex(input[p])) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(input[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return host_error("IPv6 address has an empty IPv4 part");
            // The digits just read as hex were the first decimal number of a dotted tail, so the
            // position steps back to read them again.
            p -= length;
            // Four IPv4 bytes need two slots, hence the start at slot 6 or earlier.
            if (piece > 6)
                return host_error("IPv6 address has no room for its IPv4 part");
            unsigned numbers_seen = 0;
            while (at(p) != -1) {
                // Unset means no digit yet, which differs from 0: a digit after a 0 is a leading
                // zero and is refused, while a lone 0 is fine.
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return host_error("IPv6 address has a malformed IPv4 part");
                }
                if (at(p) == -1 || !is_ascii_digit(input[p]))
                    return host_error("IPv6 address has a malformed IPv4 part");
                while (at(p) != -1 && is_ascii_digit(input[p])) {
                    const unsigned number = static_cast<unsigned>(input[p] - '0');
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return host_error("IPv6 address has a leading zero in its IPv4 part");
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    // Testing after each digit also keeps the number small however many digits
                    // follow.
                    if (*ipv4_piece > 255)
                        return host_error("IPv6 address has an IPv4 part out of range");
                    ++p;
                }
                // Two numbers share one 16-bit slot, high byte first: 192.168 gives 0xC0 * 0x100 +
                // 0xA8 = 0xC0A8. The slot therefore advances after the second and the fourth
                // number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return host_error("IPv6 address has a short IPv4 part");
            // The dotted part must be the end of the address; the inner loop has consumed all
            // input by now.
            break;
        }
        if (at(p) == ':') {
            ++p;
            // "1:" fails here, whereas "1::" still has its second colon to read and is handled at
            // the top of the loop.
            if (at(p) == -1)
                return host_error("IPv6 address ends with a colon");
        } else if (at(p) != -1) {
            return host_error("IPv6 address holds an invalid character");
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the right end, last one first; the zeros they swap with
        // fill the gap. For "1::2" the slots are 1, 0, 2 with compress 2 and piece 3, so one swap
        // brings the 2 from slot 2 to slot 7.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return host_error("IPv6 address has too few pieces");
    }
    return address;
}

// The handle is opened on the first call and kept for later ones; initialising a function-local
// static is thread-safe in C++. A failed open is kept too, as null, and is not tried again, so
// callers must test for null.
const UIDNA* uts46()
{
    // Non-transitional processing keeps ß and ς as they are; no STD3 rules, so "_" and other
    // ASCII in host names pass, and the forbidden-code-point check decides instead.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII
                                          | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        return U_FAILURE(status) ? nullptr : made;
    }();
    return idna;
}

// Hyphen placement and DNS length are not checked: names like "-a.b", "a..b" and labels of
// 64 letters are real names on local networks and browsers accept them.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
                                              | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN
                                              | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Decides whether ICU is needed. Besides non-ASCII text, a label starting with "xn--" in either
// case counts, because its Punycode has to be validated although it is plain ASCII.
bool needs_idna(std::string_view domain)
{
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    }
    for (std::string_view label : split_on_dots(domain)) {
        if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-'
            && label[3] == '-')
            return true;
    }
    return false;
}

Result<std::string> domain_to_ascii(const std::string& domain)
{
    if (!needs_idna(domain)) {
        std::string lower = domain;
        for (char& c : lower)
            c = ascii_lower(c);
        return lower;
    }
    const UIDNA* idna = uts46();
    if (!idna)
        return host_error("ICU could not open UTS #46 processing");
    // ICU takes 32-bit lengths. A quarter of their maximum leaves room for the doubled output
    // buffer below.
    if (domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4))
        return host_error("domain is too long");

    // A first guess at the size. If it is too small, ICU reports the length it needs and the
    // second attempt uses that, with one byte more for the terminator.
    std::string out(domain.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                           out.data(), static_cast<std::int32_t>(out.size()), &info,
                                                           &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status))
            return host_error(std::string("IDNA processing failed: ") + u_errorName(status));
        // ICU reports a bad name in info.errors while status still signals success, so both have
        // to be checked.
        if ((info.errors & ~ignored_idna_errors) != 0)
            return host_error("IDNA refused the domain (errors " + std::to_string(info.errors) + ")");
        out.resize(static_cast<std::size_t>(length));
        // Mapping can remove every character, for example a lone soft hyphen, and the empty-label
        // error that would report it is masked out above.
        if (out.empty())
            return host_error("domain is empty after IDNA mapping");
        return out;
    }
    return host_error("IDNA output did not fit");
}

// Neither decodes nor lower-cases, and does not look for IPv4: "%41" stays "%41" because the C0
// control set leaves "%" alone, and "1.2" remains text.
Result<UrlHost> parse_opaque_host(std::string_view input)
{
    for (char c : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
            return host_error("opaque host holds a forbidden character");
    }
    UrlHost host;
    host.kind = UrlHostKind::opaque;
    append_percent_encoded(host.text, input, PercentEncodeSet::c0_control);
    return host;
}

}  // namespace

std::string serialize_ipv4(std::uint32_t address)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
            out += '.';
    }
    return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address)
{
    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> compress;
    // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison
    // below lets the first of two equally long runs win.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run. The first non-zero piece ends the skipping, so
        // zeros after it are written out.
        if (ignore_zero && address[i] == 0)
            continue;
        ignore_zero = false;
        if (compress == i) {
            // Past the start, the piece before has already written its own colon, so one more
            // makes the "::". For 2001:db8:0:0:0:0:0:1 the text grows as "2001:db8:", then ":",
            // then "1".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (address[i] >> shift) & 0xF;
            // Leading zeros are dropped but the last digit is always written: 0x00A0 gives "a0"
            // and 0 gives "0".
            if (digit != 0 || started || shift == 0) {
                out += hex[digit];
                started = true;
            }
        }
        if (i != 7)
            out += ':';
    }
    return out;
}

// Reads just the field that belongs to `kind`. Domain and opaque text was normalised when parsed
// and is returned as stored.
std::string UrlHost::serialize() const
{
    switch (kind) {
    case UrlHostKind::ipv4:
        return serialize_ipv4(ipv4);
    case UrlHostKind::ipv6:
        return "[" + serialize_ipv6(ipv6) + "]";
    case UrlHostKind::domain:
    case UrlHostKind::opaque:
        return text;
    case UrlHostKind::empty:
        break;
    }
    return {};
}

Result<UrlHost> parse_url_host(std::string_view input, HostSyntax syntax)
{
    // Brackets are tested before the syntax, so IPv6 hosts work under either one. "[]" passes the
    // bracket check and then fails in parse_ipv6 with too few pieces.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return host_error("IPv6 address lacks its closing bracket");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return address.error();
        UrlHost host;
        host.kind = UrlHostKind::ipv6;
        host.ipv6 = *address;
        return host;
    }
    if (syntax == HostSyntax::opaque) {
        // An empty host is a valid result under opaque syntax; otherwise it is an error.
        if (input.empty()) {
            UrlHost host;
            host.kind = UrlHostKind::empty;
            return host;
        }
        return parse_opaque_host(input);
    }
    if (input.empty())
        return host_error("host is empty");

    // Decoding comes before IDNA so that an escaped "%C3%9F" is mapped as "ß". It can also produce
    // broken UTF-8, so the repair has to follow it.
    const std::string domain = to_well_formed_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return ascii.error();
    // The check must run on the final text, since decoding can bring in forbidden bytes: "%2F" has
    // become "/" by now.
    for (char c : *ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return host_error("domain holds a forbidden character");
    }
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address)
            return address.error();
        UrlHost host;
        host.kind = UrlHostKind::ipv4;
        host.ipv4 = *address;
        return host;
    }
    UrlHost host;
    host.kind = UrlHostKind::domain;
    host.text = std::move(*ascii);
    return host;
}

}  // namespace kavra
