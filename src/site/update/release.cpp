/*
 * Turns the text of a release description into a `Release`, or into nothing when it is not newer
 * than the running version. `read_release` checks the shape of the JSON, then compares versions
 * through `parse_semver` and `compare_semver`, and only for a newer one looks up the platform's
 * package and checks its link. No state is kept between calls; a bad description comes back as an
 * `Error`, a bad version from the parser as none.
 */
#include "site/update/release.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "core/json.hpp"
#include "core/url.hpp"
#include "site/site_url.hpp"

namespace kavra::site::update {

namespace {

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// "0" passes and "01" does not; a value above 2^64-1 is refused by `from_chars` rather than
// wrapped.
std::optional<std::uint64_t> semver_number(std::string_view text)
{
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Empty parts are kept: "1..3" gives three parts with an empty middle, and an empty text gives one
// empty part, so the callers' checks reject stray dots.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

// Puts "2" before "10" by length, where text order would not, and a number before a word, so "1"
// comes before "alpha".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b)
{
    const bool a_number = all_digits(a);
    const bool b_number = all_digits(b);
    if (a_number && b_number) {
        // Numbers carry no leading zeros, so the longer one is the larger.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_number != b_number)
        return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

Error unreadable(std::string_view why)
{
    return Error("описание обновления не читается: " + std::string(why));
}

// An absent member and one of another type look the same: null. The pointer refers into `object`
// and lasts only as long as it does.
const Json* string_member(const Json& object, const char* name)
{
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? &*found : nullptr;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text)
{
    // Build data is cut off first because it may hold a dash: in "1.2.3+a-b" the search below
    // would otherwise find a pre-release. It is checked but not stored, so it plays no part in
    // comparisons.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        for (std::string_view identifier : split_dots(text.substr(plus + 1)))
            if (!identifier_chars(identifier))
                return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view prerelease;
    bool has_prerelease = false;
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        prerelease = text.substr(dash + 1);
        has_prerelease = true;
        text = text.substr(0, dash);
    }
    const auto core = split_dots(text);
    if (core.size() != 3)
        return std::nullopt;
    SemVer version;
    const auto major = semver_number(core[0]);
    const auto minor = semver_number(core[1]);
    const auto patch = semver_number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (has_prerelease) {
        for (std::string_view identifier : split_dots(prerelease)) {
            // Numbers must fit and have no leading zero, so "rc.01" fails while "rc.1" and
            // "rc.01a" pass; "1.2.3-" fails on its empty identifier.
            if (!identifier_chars(identifier) || (all_digits(identifier) && !semver_number(identifier)))
                return std::nullopt;
            version.prerelease.emplace_back(identifier);
        }
    }
    return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b)
{
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // Reached with equal core numbers. Two empty lists are equal; otherwise the version without a
    // pre-release is the larger: 1.2.0 comes after 1.2.0-rc.1.
    if (a.prerelease.empty() || b.prerelease.empty())
        return b.prerelease.size() == a.prerelease.size() ? std::strong_ordering::equal
               : a.prerelease.empty()                     ? std::strong_ordering::greater
                                                          : std::strong_ordering::less;
    const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < common; ++i)
        if (auto order = compare_identifier(a.prerelease[i], b.prerelease[i]); order != 0)
            return order;
    // All shared identifiers agree, so the longer list is the larger: "alpha" comes before
    // "alpha.1".
    return a.prerelease.size() <=> b.prerelease.size();
}

// Uses the kernel's machine name as it is, such as "linux-x86_64"; `read_release` finds a package
// only under exactly the key it is given.
std::string platform_key()
{
    utsname name{};
    if (uname(&name) != 0)
        return "linux-unknown";
    return std::string("linux-") + name.machine;
}

Result<std::optional<Release>> read_release(std::string_view body, std::string_view running_version,
                                            std::string_view platform, bool loopback_http)
{
    auto parsed = parse_json(body);
    if (!parsed)
        return unreadable("это не JSON");
    const Json& description = *parsed;
    if (!description.is_object())
        return unreadable("это не объект JSON");
    const Json* version = string_member(description, "version");
    if (!version)
        return unreadable("нет версии (поле «version»)");
    Release release;
    release.version = version->get<std::string>();
    // Notes may be absent or null; a value of another type fails the whole description.
    if (const auto notes = description.find("notes"); notes != description.end() && !notes->is_null()) {
        if (!notes->is_string())
            return unreadable("поле «notes» не текст");
        release.notes = notes->get<std::string>();
    }
    const auto platforms = description.find("platforms");
    if (platforms == description.end() || !platforms->is_object())
        return unreadable("нет списка пакетов (поле «platforms»)");

    const auto offered = parse_semver(release.version);
    if (!offered)
        return Error("в описании обновления неверная версия «" + release.version + "»");
    // A running version that does not parse lets any valid offered one through. Equal versions
    // count as nothing newer, and returning here means an up-to-date program does not complain
    // about a package its platform lacks.
    const auto running = parse_semver(running_version);
    if (running && compare_semver(*offered, *running) != std::strong_ordering::greater)
        return std::optional<Release>();

    const auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end())
        return Error("в описании обновления нет пакета для " + std::string(platform));
    if (!entry->is_object())
        return unreadable("пакет для " + std::string(platform) + " не объект");
    const Json* url = string_member(*entry, "url");
    const Json* signature = string_member(*entry, "signature");
    if (!url || !signature)
        return unreadable("у пакета для " + std::string(platform) + " нет ссылки или подписи");
    release.package_url = url->get<std::string>();
    release.signature = signature->get<std::string>();

    auto package_url = Url::parse(release.package_url);
    const bool https = package_url && package_url->scheme() == "https";
    // Plain http passes only with both the caller's `loopback_http` and a loopback host; a link
    // that does not parse fails both tests.
    const bool test_http = package_url && loopback_http && package_url->scheme() == "http"
                           && is_loopback_host(*package_url);
    if (!https && !test_http)
        return Error("ссылка на пакет обновления не по https");
    return std::optional<Release>(std::move(release));
}

}  // namespace kavra::site::update
