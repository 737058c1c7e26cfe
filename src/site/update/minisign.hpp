#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

// minisign signatures of update packages, checked with libsodium.
namespace kavra::site::update {

inline constexpr std::string_view signature_unreadable_text = "подпись обновления не читается";
inline constexpr std::string_view other_key_text = "обновление подписано другим ключом";
inline constexpr std::string_view signature_mismatch_text = "подпись обновления не сходится";

// A public key: the second line of a `.pub` file ("Ed", the key id, the Ed25519 key).
struct MinisignKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// A `.minisig` file, parsed.
struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the package's BLAKE2b-512
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

// Reads standard Base64 of a whole `.pub` file; only its second line counts (the comment line
// is free). Fails with `signature_unreadable_text`.
Result<MinisignKey> parse_minisign_key(std::string_view base64_pub);

// Reads standard Base64 of a whole `.minisig` file: an untrusted comment line, the signature
// line, the trusted comment line and the global signature line. Fails with
// `signature_unreadable_text`.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_minisig);

// Checks `package` against the key and the signature, in this order: both parse, the key ids
// match (`other_key_text`), the package's signature and the global signature over the signature
// and the trusted comment hold (`signature_mismatch_text`), and the trusted comment names
// `version` as a "version:{version}" word ("подпись обновления не для версии {version}": the
// release description is not signed, so it could otherwise pass off an older signed package).
// Pure; blocks for as long as hashing the package takes.
Result<void> verify_minisign(std::string_view base64_pub, std::string_view base64_minisig, std::string_view package,
                             std::string_view version);

}  // namespace kavra::site::update
