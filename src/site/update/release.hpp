#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// The release description the site publishes for the updater, and the versions it names.
namespace kavra::site::update {

// A Semantic Versioning 2.0 version; build metadata is read and ignored.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // the dot-separated identifiers after "-"
};

// None unless `text` is a whole SemVer 2.0 version (no leading zeros in numbers, no empty
// identifiers, numbers that fit 64 bits).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first; a pre-release sorts before its release; identifiers compare
// numerically when both are numbers, numbers before words, words by their ASCII bytes, and a
// shorter list of equal identifiers first.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// "linux-" and the build's architecture ("linux-x86_64").
std::string platform_key();

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string package_url;
    std::string signature;  // Base64 of the whole `.minisig` file
};

// Reads a release description:
//   {"version":"0.2.0","notes":"…","platforms":{"linux-x86_64":{"url":"https://…","signature":"…"}}}
// None when its version is not newer than `running_version`. Fails with "описание обновления не
// читается: …", "в описании обновления неверная версия «…»", "в описании обновления нет пакета
// для …" or "ссылка на пакет обновления не по https". Plain http is taken only for a loopback
// host and only with `loopback_http` (a test site on 127.0.0.1). Pure.
Result<std::optional<Release>> read_release(std::string_view body, std::string_view running_version,
                                            std::string_view platform, bool loopback_http);

}  // namespace kavra::site::update
