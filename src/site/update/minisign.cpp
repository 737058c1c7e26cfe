/*
 * Decides whether an update package is signed by a given key and meant for a given version.
 * `verify_minisign` drives it: the two parsers undo Base64 twice, once around the whole file and
 * again around its binary lines, and cut fixed-length fields out of the result. The package's
 * signature is checked next, then the one over the trusted comment, and only then is the comment
 * read for the version. Nothing is shared between calls.
 */
#include "site/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace kavra::site::update {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Standard Base64 with padding, nothing else allowed (no white space, no other alphabet).
std::optional<std::string> minisign_base64_decode(std::string_view text)
{
    // Room for the decoded bytes with some to spare: 56 characters hold at most 42 bytes and get
    // 45.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an `end` pointer, libsodium stops at the first character it cannot use and may still
    // succeed, so the comparison with the end of `text` is what rejects trailing characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// The file's lines without their line ends ("\n" or "\r\n"); a last line end is optional.
std::vector<std::string_view> minisign_lines(std::string_view text)
{
    // Views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; a second line feed
    // at the end would add an empty line, and the parsers' line counts would then fail.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos)
            break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

// Reads N bytes without a length check: callers compare the size first.
template<std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from)
{
    std::copy_n(reinterpret_cast<const unsigned char*>(from.data()), N, to.begin());
}

// Compares whole words between spaces and tabs, so "version:1.2.3" is not found in
// "version:1.2.30". A run of separators only yields empty words, which match nothing.
bool names_version(std::string_view comment, std::string_view version)
{
    const std::string wanted = "version:" + std::string(version);
    std::size_t at = 0;
    while (at < comment.size()) {
        const std::size_t word_end = std::min(comment.find_first_of(" \t", at), comment.size());
        if (comment.substr(at, word_end - at) == wanted)
            return true;
        at = word_end + 1;
    }
    return false;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view base64_pub)
{
    const auto file = minisign_base64_decode(base64_pub);
    if (!file)
        return Error(std::string(signature_unreadable_text));
    const auto lines = minisign_lines(*file);
    if (lines.size() != 2)
        return Error(std::string(signature_unreadable_text));
    const auto key_line = minisign_base64_decode(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the cuts below rely on it.
    if (!key_line || key_line->size() != 42 || !key_line->starts_with("Ed"))
        return Error(std::string(signature_unreadable_text));
    MinisignKey key;
    copy_bytes(key.key_id, std::string_view(*key_line).substr(2, 8));
    copy_bytes(key.key, std::string_view(*key_line).substr(10, 32));
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_minisig)
{
    const auto file = minisign_base64_decode(base64_minisig);
    if (!file)
        return Error(std::string(signature_unreadable_text));
    const auto lines = minisign_lines(*file);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return Error(std::string(signature_unreadable_text));
    const auto signature_line = minisign_base64_decode(lines[1]);
    const auto global_line = minisign_base64_decode(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64
    // bare bytes.
    if (!signature_line || signature_line->size() != 74 || !global_line || global_line->size() != 64)
        return Error(std::string(signature_unreadable_text));
    const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return Error(std::string(signature_unreadable_text));
    MinisignSignature signature;
    signature.prehashed = algorithm == "ED";
    copy_bytes(signature.key_id, std::string_view(*signature_line).substr(2, 8));
    copy_bytes(signature.signature, std::string_view(*signature_line).substr(10, 64));
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    copy_bytes(signature.global_signature, *global_line);
    return signature;
}

Result<void> verify_minisign(std::string_view base64_pub, std::string_view base64_minisig, std::string_view package,
                             std::string_view version)
{
    // Returns 1 when the library is already initialised, so only a negative value is a failure and
    // repeated calls are fine.
    if (sodium_init() < 0)
        return Error("libsodium не запустился");
    auto key = parse_minisign_key(base64_pub);
    if (!key)
        return std::move(key).error();
    auto signature = parse_minisign_signature(base64_minisig);
    if (!signature)
        return std::move(signature).error();
    if (key->key_id != signature->key_id)
        return Error(std::string(other_key_text));

    const auto* package_bytes = reinterpret_cast<const unsigned char*>(package.data());
    int file_check = -1;
    if (signature->prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), package_bytes, package.size(), nullptr, 0);
        file_check = crypto_sign_verify_detached(signature->signature.data(), digest.data(), digest.size(),
                                                 key->key.data());
    } else {
        file_check = crypto_sign_verify_detached(signature->signature.data(), package_bytes, package.size(),
                                                 key->key.data());
    }
    if (file_check != 0)
        return Error(std::string(signature_mismatch_text));

    // The signature's 64 raw bytes come first, then the comment without its prefix; another order
    // or a kept prefix would make a valid file fail.
    std::string signed_comment(signature->signature.begin(), signature->signature.end());
    signed_comment += signature->trusted_comment;
    if (crypto_sign_verify_detached(signature->global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key->key.data())
        != 0)
        return Error(std::string(signature_mismatch_text));

    // Comes last, because the comment can be relied on only after the global signature held.
    if (!names_version(signature->trusted_comment, version))
        return Error("подпись обновления не для версии " + std::string(version));
    return {};
}

}  // namespace kavra::site::update
