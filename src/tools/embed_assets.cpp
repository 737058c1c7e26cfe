// Packs a built web front end into a C++ source: every file as one Brotli stream, a perfect-hash
// index over the URL paths and the CSP hash sources of the three scripts. Run by the build:
//   kavra-embed-assets <dist folder> <output .cpp>
// Refuses a front end without index.html and quick.html, with other than exactly the three
// scripts assets/main-*.js, assets/quick-*.js, assets/shared-*.js, or with an inline script.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"

namespace fs = std::filesystem;

namespace {

// Carries a message for the person running the build. It does not derive from std::exception, so
// `main` needs a separate catch for it.
struct Failure {
    std::string text;
};

// Reads in binary so sizes and hashes match the file exactly. An empty file gives an empty string:
// inserting nothing sets the fail bit on `bytes`, which is not checked, while only `in.bad()`
// signals a real read error.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure{"не удалось прочитать " + path.string()};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        throw Failure{"не удалось прочитать " + path.string()};
    return std::move(bytes).str();
}

// Independent of the locale, and leaves bytes above 0x7F alone, so UTF-8 pages can be scanned byte
// by byte.
char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Position of `needle` (lower-case ASCII) in `text`, ignoring ASCII case.
std::size_t find_ascii_nocase(std::string_view text, std::string_view needle, std::size_t from)
{
    // Adding the needle size to `i` instead of subtracting it from the text size avoids unsigned
    // wraparound when the text is shorter than the needle.
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < needle.size() && same; ++j)
            same = ascii_lower(text[i + j]) == needle[j];
        if (same)
            return i;
    }
    return std::string_view::npos;
}

// True when the start tag text (between "<script" and ">") has a src attribute.
bool has_src_attribute(std::string_view tag)
{
    for (std::size_t at = find_ascii_nocase(tag, "src", 0); at != std::string_view::npos;
         at = find_ascii_nocase(tag, "src", at + 1)) {
        // The name must start the tag text or follow white space, so "data-src=" does not count.
        // White space is allowed before the equals sign, and a bare "src" without a value is not
        // accepted.
        bool starts = at == 0 || ascii_space(tag[at - 1]);
        std::size_t end = at + 3;
        while (end < tag.size() && ascii_space(tag[end]))
            ++end;
        if (starts && end < tag.size() && tag[end] == '=')
            return true;
    }
    return false;
}

// A page passes when every script element loads a file and holds no code of its own.
void check_no_inline_script(std::string_view key, std::string_view page)
{
    std::size_t at = 0;
    while ((at = find_ascii_nocase(page, "<script", at)) != std::string_view::npos) {
        std::size_t after = at + 7;
        // The 7 characters of "<script" must end the tag name; a longer name such as "<scripts" is
        // skipped and the search goes on behind it.
        if (after < page.size() && !ascii_space(page[after]) && page[after] != '>' && page[after] != '/') {
            at = after;
            continue;
        }
        std::size_t close = page.find('>', after);
        if (close == std::string_view::npos)
            throw Failure{std::string(key) + ": незакрытый тег script"};
        if (!has_src_attribute(page.substr(after, close - after)))
            throw Failure{std::string(key) + ": встроенный скрипт (script без src)"};
        std::size_t end = find_ascii_nocase(page, "</script", close + 1);
        if (end == std::string_view::npos)
            throw Failure{std::string(key) + ": незакрытый тег script"};
        // White space between the tags is allowed; any other character counts as code, even when
        // the element also has a src.
        for (std::size_t i = close + 1; i < end; ++i)
            if (!ascii_space(page[i]))
                throw Failure{std::string(key) + ": встроенный скрипт (код внутри script)"};
        // Steps over the 8 characters of "</script", so the next search starts behind this
        // element.
        at = end + 8;
    }
}

std::string brotli(std::string_view bytes)
{
    // The bound is 0 when it does not fit in size_t; the buffer then gets the input size plus some
    // slack, and the encoder fails if even that is too small.
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0)
        size = bytes.size() + 1024;
    std::string out(size, '\0');
    // `size` goes in as the buffer's capacity and comes back as the stream's length, which the
    // resize below relies on.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw Failure{"Brotli не сжал файл"};
    out.resize(size);
    return out;
}

// "'sha256-" + padded standard Base64 of the digest + "'".
std::string hash_source(std::string_view bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The length macro counts the terminating zero: 32 digest bytes make 44 characters, so the
    // array holds 45 and can be read as a C string.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

// A C++ string literal of any bytes: printable ASCII as is, the rest as three-digit octal
// escapes (which end by themselves, so the next character cannot extend them). Adjacent
// literals of bounded length keep the lines short.
void write_literal(std::ostream& out, std::string_view bytes)
{
    std::string line = "\"";
    auto flush = [&] {
        line += '"';
        out << "    " << line << '\n';
        line = "\"";
    };
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            line += static_cast<char>(c);
        } else {
            // Exactly enough for a backslash, three octal digits and the terminating zero; the
            // largest byte, 255, gives "\377".
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            line += esc;
        }
        // Checked after a whole character or escape is added, so an escape is never cut in two. A
        // line of 120 characters can thus grow to 124 before its closing quote.
        if (line.size() > 120)
            flush();
    }
    // Runs even for empty input, so there is at least one literal; an extra empty one after a full
    // line adds nothing to the joined string.
    flush();
}

// Strips the four spaces and the final newline that `write_literal` puts around a line, so the
// literal can sit inside an initialiser.
std::string cxx_quoted(std::string_view text)
{
    std::ostringstream out;
    write_literal(out, text);
    std::string s = out.str();
    // One short literal: drop the indentation and line end.
    s.erase(0, 4);
    s.pop_back();
    return s;
}

// One required script: `prefix` is the start of its key, and `key` stays empty until a matching
// file is found.
struct Script {
    std::string_view prefix;
    std::optional<std::string> key;
};

// All checks and the index come before the output is opened, so a refused front end leaves an
// earlier generated file untouched.
void run(const fs::path& dist, const fs::path& output)
{
    std::error_code ec;
    if (!fs::is_directory(dist, ec))
        throw Failure{"нет папки " + dist.string()};

    // Sorted order makes the generated source independent of the order in which the directory is
    // walked. The views and lookups further down refer into this map, so it must not change after
    // it is filled.
    std::map<std::string, std::string> files;  // key → bytes, in key order
    // A failing step sets `ec` and ends the loop, so the check after the loop tells a broken walk
    // from a complete one.
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        // Keys are URL paths: "assets/main-1.js" under the folder becomes "/assets/main-1.js".
        std::string key = "/" + fs::relative(it->path(), dist).generic_string();
        files[key] = read_file(it->path());
    }
    if (ec)
        throw Failure{"не удалось обойти " + dist.string() + ": " + ec.message()};

    for (const char* page : {"/index.html", "/quick.html"})
        if (!files.contains(page))
            throw Failure{dist.string() + ": нет " + std::string(page + 1)};

    // This order is also the order of the hash sources in the generated table.
    Script scripts[3] = {{"/assets/main-", {}}, {"/assets/quick-", {}}, {"/assets/shared-", {}}};
    for (const auto& [key, bytes] : files) {
        if (key.ends_with(".html"))
            check_no_inline_script(key, bytes);
        if (!key.ends_with(".js") && !key.ends_with(".mjs"))
            continue;
        Script* match = nullptr;
        // "/assets/" is 8 characters long, so a slash found from position 8 on means a subfolder,
        // which is refused. An .mjs file enters this check but can never match, so it is refused
        // as well.
        for (auto& script : scripts)
            if (key.starts_with(script.prefix) && key.ends_with(".js") && key.find('/', 8) == std::string::npos)
                match = &script;
        if (!match)
            throw Failure{dist.string() + ": лишний скрипт " + key};
        if (match->key)
            throw Failure{dist.string() + ": два скрипта " + std::string(match->prefix) + "*.js"};
        match->key = key;
    }
    for (const auto& script : scripts)
        if (!script.key)
            throw Failure{dist.string() + ": нет скрипта " + std::string(script.prefix.substr(1)) + "*.js"};

    // These views point at the map's own keys, and their positions match the `entries` array
    // written below, because both come from the same walk order.
    std::vector<std::string_view> keys;
    for (const auto& entry : files)
        keys.push_back(entry.first);
    auto index = kavra::app::build_asset_index(keys);
    if (!index)
        throw Failure{"не удалось построить индекс файлов"};

    // Writing beside the output keeps both paths in one folder, so the final rename replaces the
    // old file in a single step and no half-written source appears under the real name.
    fs::path temp = output;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            throw Failure{"не удалось создать " + temp.string()};
        out << "// Written by kavra-embed-assets from the web front end; not for editing.\n"
               "#include \"app/assets.hpp\"\n\n"
               "namespace kavra::app {\nnamespace {\n\n";
        std::size_t n = 0;
        for (const auto& [key, bytes] : files) {
            out << "// " << key << " (" << bytes.size() << " bytes unpacked)\n";
            out << "constexpr char data_" << n++ << "[] =\n";
            write_literal(out, brotli(bytes));
            out << ";\n\n";
        }
        out << "constexpr EmbeddedAsset entries[] = {\n";
        n = 0;
        for (const auto& entry : files) {
            // The "- 1" drops the zero that ends every string literal, leaving just the Brotli
            // stream's length.
            out << "    {" << cxx_quoted(entry.first) << ", {data_" << n << ", sizeof data_" << n << " - 1}},\n";
            ++n;
        }
        out << "};\n\nconstexpr std::int32_t slots[] = {";
        for (std::size_t i = 0; i < index->slots.size(); ++i)
            out << (i % 16 == 0 ? "\n    " : " ") << index->slots[i] << ",";
        out << "\n};\n\nconstexpr AssetTable table{entries, slots, " << index->seed << "u, {\n";
        // Hashes are taken over the unpacked script bytes, not over the Brotli stream.
        for (const auto& script : scripts)
            out << "    " << cxx_quoted(hash_source(files.at(*script.key))) << ",  // " << *script.key << "\n";
        out << "}};\n\n}  // namespace\n\nconst AssetTable& embedded_assets()\n{\n    return table;\n}\n\n"
               "}  // namespace kavra::app\n";
        // Flushing forces buffered data out, so a full disk shows up in the check below before the
        // rename; the enclosing block then closes the file.
        out.flush();
        if (!out)
            throw Failure{"не удалось записать " + temp.string()};
    }
    fs::rename(temp, output, ec);
    if (ec)
        throw Failure{"не удалось записать " + output.string() + ": " + ec.message()};
}

}  // namespace

// Exits with 2 for wrong usage and 1 for any failure, so the build stops on either.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "использование: kavra-embed-assets <папка сборки веб-интерфейса> <выходной .cpp>\n";
        return 2;
    }
    // Must come before any hashing. A positive result only means the library was already
    // initialised, so just negative values are errors.
    if (sodium_init() < 0) {
        std::cerr << "kavra-embed-assets: libsodium не запустилась\n";
        return 1;
    }
    try {
        run(argv[1], argv[2]);
    } catch (const Failure& failure) {
        std::cerr << "kavra-embed-assets: " << failure.text << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kavra-embed-assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
