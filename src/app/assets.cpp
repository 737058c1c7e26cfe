/*
 * Serves the front end embedded in the program to its windows. A request is reduced to a path, the
 * path is tried as several table keys in turn, and the first entry that unpacks becomes the answer
 * with its content type and, for pages, a security policy. Unknown paths end at the main page,
 * which lets the front end handle its own routes. Nothing is cached: each request decompresses its
 * file into a new string, and the table is only read.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "host/app_config.hpp"
#include "core/url_encoding.hpp"

namespace kavra::app {

const std::array<std::string_view, 3>& script_hashes()
{
    return embedded_assets().script_hashes;
}

std::optional<std::string> unpack_asset(const AssetTable& table, std::string_view key)
{
    const EmbeddedAsset* entry = table.find(key);
    if (!entry)
        return std::nullopt;
    // The decoder keeps its state between the calls in the loop below; the smart pointer frees it
    // on every return.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return std::nullopt;
    std::string out;
    // The unpacked size is not known in advance, so this is a first guess that is never zero,
    // since doubling zero would never grow.
    out.resize(std::max<std::size_t>(entry->brotli.size(), 64));
    std::size_t written = 0;
    auto next_in = reinterpret_cast<const std::uint8_t*>(entry->brotli.data());
    std::size_t available_in = entry->brotli.size();
    for (;;) {
        std::size_t available_out = out.size() - written;
        // Recomputed on each pass, because growing the string may move its buffer. The input
        // position carries over between passes.
        auto next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
        auto state = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                                   nullptr);
        written = out.size() - available_out;
        if (state == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the entry is not one Brotli stream.
            if (available_in != 0)
                return std::nullopt;
            out.resize(written);
            return out;
        }
        // An entry of 100 bytes that unpacks to 350 grows the buffer from 100 to 200 to 400, and
        // the success branch trims it to 350.
        if (state == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            out.resize(out.size() * 2);
        else
            return std::nullopt;  // an error, or the data ends inside the stream
    }
}

namespace {

// The type of a file the content announces itself, for the font formats the front end ships
// and the common images.
std::optional<std::string_view> type_from_signature(std::string_view bytes)
{
    // substr stops at the end of the data, so a file shorter than the signature simply does not
    // match.
    auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
    if (starts("wOFF") || starts("wOF2"))
        return "application/font-woff";
    // The length is given because the text starts with a zero byte; without it the view would be
    // empty and match every file.
    if (starts(std::string_view("\x00\x01\x00\x00\x00", 5)) || starts("OTTO"))
        return "application/font-sfnt";
    if (starts("\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (starts("\xff\xd8\xff"))
        return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a"))
        return "image/gif";
    // The size test comes first, since substr throws when its start lies past the end.
    if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP")
        return "image/webp";
    return std::nullopt;
}

std::string_view type_from_ending(std::string_view path)
{
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "/v1.2/page" has no ending and counts as
    // a page.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot))
        return "text/html";
    auto ending = path.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"bin", "application/octet-stream"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    // The comparison is case-sensitive, and an ending not listed falls back to HTML.
    for (const auto& [name, type] : types)
        if (name == ending)
            return type;
    return "text/html";
}

// The request's path: the URI cut at "?" or "#", the app's origin taken off its front; a URI
// of another origin has no path here.
std::string_view request_path(std::string_view request)
{
    request = request.substr(0, request.find_first_of("?#"));
    if (request.starts_with(host::app_origin)) {
        // The origin must be followed by "/" or nothing, so a longer host name that merely begins
        // with it is not accepted.
        auto rest = request.substr(host::app_origin.size());
        if (rest.empty() || rest.front() == '/')
            return rest;
        return {};
    }
    // A colon before the first slash marks a scheme, as in "data:x"; in "/a:b" the slash comes
    // first, so it stays a path.
    if (request.find("://") != std::string_view::npos || request.find(':') < request.find('/'))
        return {};
    return request;
}

}  // namespace

AssetResponse serve_app_asset(const AssetTable& table, std::string_view request, const std::string& site_origin)
{
    std::string_view raw = request_path(request);
    if (raw.ends_with('/'))
        raw.remove_suffix(1);
    // Decoding follows the cut at "?" and "#", so an encoded "%3F" remains part of the file name.
    std::string path = to_well_formed_utf8(percent_decode(raw));
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    // Order matters: for "/quick" the exact name comes first, then "/quick.html",
    // "/quick/index.html" and finally the main page.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    AssetResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(host::app_origin));
    for (const auto& key : candidates) {
        auto bytes = unpack_asset(table, key);
        // Covers both a missing key and an entry that does not unpack; either way the next
        // candidate is tried.
        if (!bytes)
            continue;
        // The type follows the file actually served: a front-end route that happens to hold a
        // dot still gets the main page as HTML.
        auto signature = type_from_signature(*bytes);
        // The content's own signature wins over the ending, which is used only when no signature
        // matches.
        response.mime = std::string(signature ? *signature : type_from_ending(key));
        response.headers.emplace_back("Content-Type", response.mime);
        if (key.ends_with(".html")) {
            auto policy = host::page_security_policy(site_origin, table.script_hashes);
            response.headers.emplace_back("Content-Security-Policy", host::csp_text(policy));
        }
        response.body = std::move(*bytes);
        return response;
    }
    // The main page itself does not unpack: a broken build, nothing to show.
    response.status = 500;
    response.mime = "text/plain";
    response.headers.emplace_back("Content-Type", response.mime);
    response.body = "встроенный интерфейс повреждён";
    return response;
}

AssetResponse serve_app_asset(std::string_view request, const std::string& site_origin)
{
    return serve_app_asset(embedded_assets(), request, site_origin);
}

}  // namespace kavra::app
