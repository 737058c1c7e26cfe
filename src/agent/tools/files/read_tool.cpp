/*
 * Reads one file for a model and shapes the answer by its kind. read_tool resolves the path and
 * sends picture names to read_picture, which attaches a JPEG. Any other file is checked by stat,
 * read whole, and then tried as a document, as gzip and as plain text, in that order; whatever
 * text results goes through numbered_result. Stamps are recorded only for content that can later
 * be changed, and check_read_before_write relies on them. Problems with the file come back as
 * error outcomes with a text for the model.
 */
#include "agent/tools/files/read_tool.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>

#include "agent/runtime/agent_services.hpp"
#include "agent/tools/file_ops.hpp"
#include "agent/tools/files/file_text.hpp"
#include "agent/tools/files/gzip_text.hpp"
#include "agent/tools/files/missing_path_hint.hpp"
#include "agent/tools/files/number_lines.hpp"
#include "agent/tools/files/picture_file.hpp"
#include "agent/tools/input.hpp"
#include "agent/tools/read_stamps.hpp"
#include "chats/attachments.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "docs/doc_kind.hpp"

namespace kavra::agent {

namespace {

constexpr std::uint64_t size_limit_bytes = local_read_limit_bytes;
// A cap in bytes on the numbered lines of one answer, applied in numbered_result on top of the
// line limit.
constexpr std::size_t lines_limit_bytes = 60'000;

// Goes by the name alone, ignoring case, so "PHOTO.JPG" matches. The list also holds kinds that
// decode_picture does not know, such as .heic: those end in read_picture's advice to convert the
// file instead of being reported as binary.
bool is_picture_path(const std::filesystem::path& path)
{
    const std::string extension = text::ascii_lower(path.extension().string());
    static constexpr std::string_view kinds[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".heic", ".tiff"};
    return std::find(std::begin(kinds), std::end(kinds), extension) != std::end(kinds);
}

// The kind note of a binary file, from its first bytes.
std::string binary_kind_note(std::string_view bytes)
{
    auto begins = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
    if (begins(std::string_view("PK\x03\x04", 4)))
        return " (архив ZIP: список файлов — unzip -l, один файл из него — unzip -p архив путь)";
    if (begins("\x1F\x8B"))
        return " (сжатый gzip, внутри не текст: распакуйте командой gunzip -c)";
    // The explicit length of 16 keeps the final NUL in the signature; a view made from the bare
    // literal would stop before it.
    if (begins(std::string_view("SQLite format 3\0", 16)))
        return " (база SQLite: sqlite3 файл .tables)";
    // The literal is split after \x7F because a hex escape takes every hex digit that follows, and
    // the E of ELF is one.
    if (begins("\x7F" "ELF") || begins("MZ") || begins("\xCF\xFA\xED\xFE") || begins("\xCE\xFA\xED\xFE")
        || begins("\xCA\xFE\xBA\xBE"))
        return " (программа — её не читают как текст)";
    if (begins("glTF"))
        return " (3D-модель GLB)";
    return " (двоичный: что это — команда file, начало — xxd файл | head)";
}

// A character that text does not hold: U+FFFD, C0 controls other than tab, line feed, form
// feed, carriage return and escape, and C1 controls with DEL.
bool is_bad_char(char32_t c)
{
    if (c == 0xFFFD)
        return true;
    if (c < 32)
        return !(c == 9 || c == 10 || c == 12 || c == 13 || c == 27);
    return c >= 127 && c <= 159;
}

struct TextWithNote {
    std::string text;
    std::optional<std::string> note;
};

// Bytes with NUL bytes in their head: the NULs dropped when what is left reads as text.
std::optional<TextWithNote> text_without_nuls(std::string_view bytes)
{
    std::string kept;
    kept.reserve(bytes.size());
    std::uint64_t removed = 0;
    for (char c : bytes) {
        if (c == '\0')
            ++removed;
        else
            kept.push_back(c);
    }
    std::string decoded = text::to_valid_utf8(kept);
    std::uint64_t chars = 0;
    std::uint64_t bad = 0;
    for (std::size_t pos = 0; pos < decoded.size();) {
        const auto c = text::decode_at(decoded, pos);
        ++chars;
        bad += is_bad_char(c.value) ? 1 : 0;
        pos += c.length;
    }
    // Up to one bad character in a hundred is tolerated: 1000 characters with 10 bad ones pass,
    // with 11 they fail, since 1000 < 1100. The blank check also turns away a file that held
    // nothing but NULs.
    if (text::is_blank(decoded) || chars < 100 * bad)
        return std::nullopt;
    TextWithNote out;
    out.text = std::move(decoded);
    out.note = "в файле " + std::to_string(removed) + " "
               + std::string(plural(removed, "нулевой байт", "нулевых байта", "нулевых байтов"))
               + " — пропущены: так бывает, когда в один файл пишут два процесса";
    return out;
}

// Formats the text as numbered lines starting at a 1-based offset; 0 for the offset or the limit
// stands for the default. An offset past the end still succeeds and shows the tail of the file, so
// the model learns how long the file is.
ToolOutcome numbered_result(const std::string& shown, std::string_view text, std::uint64_t offset_in,
                            std::uint64_t limit_in, const std::optional<std::string>& note,
                            std::optional<docs::DocKind> document = std::nullopt)
{
    const Json document_name = document ? Json(std::string(docs::doc_kind_name(*document))) : Json(nullptr);
    const auto lines = read_lines(text);
    const std::uint64_t n = lines.size();
    if (n == 0) {
        Json meta = Json::object();
        meta["path"] = shown;
        meta["lines"] = 0;
        if (document)
            meta["document"] = document_name;
        return ToolOutcome::ok("(файл пуст)", std::move(meta));
    }
    const std::uint64_t offset = offset_in == 0 ? 1 : offset_in;
    const std::uint64_t limit = limit_in == 0 ? 2000 : limit_in;
    Json meta = Json::object();
    meta["path"] = shown;
    meta["lines"] = n;
    meta["document"] = document_name;
    if (offset > n) {
        // Picks the last 20 lines, or all of them in a shorter file: for 50 lines from is 31, for
        // 12 lines it is 1.
        const std::uint64_t from = (n > 20 ? n - 20 : 0) + 1;
        std::string out = "в файле " + std::to_string(n) + " " + std::string(plural(n, "строка", "строки", "строк"))
                          + " — строки " + std::to_string(offset) + " нет; последние строки файла:\n";
        for (std::uint64_t i = from - 1; i < n; ++i)
            append_numbered_line(out, i + 1, lines[i]);
        meta["from"] = from;
        meta["to"] = n;
        return ToolOutcome::ok(std::move(out), std::move(meta));
    }
    std::string out;
    std::string line;
    // The number of the last line shown. It starts one below the offset and moves only after a
    // line has been added, so the closing note and meta stay right when the size cap ends the loop
    // early.
    std::uint64_t last = offset - 1;
    // The limit is compared with the distance from the start, not with offset + limit, which could
    // overflow for huge inputs.
    for (std::uint64_t i = offset - 1; i < n && i - (offset - 1) < limit; ++i) {
        line.clear();
        append_numbered_line(line, i + 1, lines[i]);
        // The first line is exempt from the cap: a single line longer than 60,000 bytes is still
        // shown whole, so each call makes progress and following the suggested offset never gets
        // stuck.
        if (i != offset - 1 && out.size() + line.size() > lines_limit_bytes)
            break;
        out += line;
        last = i + 1;
    }
    // Gives the offset to continue from: with 5000 lines and the defaults, if 2000 lines fit, the
    // note says 1–2000 of 5000 and suggests offset 2001.
    if (last < n)
        out += "… показаны строки " + std::to_string(offset) + "–" + std::to_string(last) + " из " + std::to_string(n)
               + "; дальше — Read с offset " + std::to_string(last + 1) + "\n";
    if (note)
        out += "(" + *note + ")\n";
    meta["from"] = offset;
    meta["to"] = last;
    return ToolOutcome::ok(std::move(out), std::move(meta));
}

// The tool's own text for a read that the local side refused after the stat had passed: the
// path names a device or FIFO, turned into a folder meanwhile, or grew past the limit.
std::optional<std::string> refused_read(const FileError& error, const std::string& shown, const std::string& too_large)
{
    // Covers what stat could not rule out, because the file may change between stat and read. The
    // other kinds yield nothing, and the caller words them with the system's error text.
    switch (error.kind) {
    case FileErrorKind::not_regular:
        return shown + " — не обычный файл";
    case FileErrorKind::is_directory:
        return shown + " — это папка; список файлов даёт Glob или команда ls";
    case FileErrorKind::too_large:
        return too_large;
    case FileErrorKind::not_found:
    case FileErrorKind::other:
        break;
    }
    return std::nullopt;
}

// Decoding and encoding a picture is CPU work of up to a few hundred milliseconds: it runs on
// the runtime's blocking pool, never on the run's task. Only a caller with no runtime (a tool
// driven on its own) decodes in place.
asio::awaitable<Result<ModelPicture>> decode_for_model(const FileToolContext& context, const std::string& bytes)
{
    // The job carries only a pointer, not a copy of up to 20 MiB. The bytes live in read_picture's
    // frame, which stays suspended until this coroutine finishes.
    const std::string* data = &bytes;
    auto job = [data] { return std::optional<Result<ModelPicture>>(load_image_for_model(*data)); };
    // Stays empty when the job threw, which separates that case from a decoding error held inside
    // the Result. The handlers then add the exception's text to failure.
    std::optional<Result<ModelPicture>> result;
    std::string failure = "фоновая задача не завершилась";
    try {
        if (context.runtime)
            result = co_await run_blocking(*context.runtime, job);
        else
            result = job();
    } catch (const boost::system::system_error& ex) {
        // A stopped run unwinds through here.
        if (ex.code() == asio::error::operation_aborted)
            throw;
        failure += std::string(": ") + ex.what();
    } catch (const std::exception& ex) {
        failure += std::string(": ") + ex.what();
    }
    if (!result)
        co_return Error(failure);
    co_return std::move(*result);
}

// Handles a picture from stat to attachment. The picture is decoded even for a model that cannot
// see images, because the answer still states its size and a broken file must still be reported.
asio::awaitable<ToolOutcome> read_picture(const FileToolContext& context, const std::filesystem::path& path,
                                          const std::string& shown)
{
    const FileOps& files = *context.files;
    auto stat = co_await files.stat(path);
    if (!stat) {
        if (stat.error().kind == FileErrorKind::not_found)
            co_return ToolOutcome::error("файла нет: " + shown);
        co_return ToolOutcome::error("не удалось открыть " + shown + ": " + file_error_text(stat.error()));
    }
    if (stat->is_dir)
        co_return ToolOutcome::error(shown + " — это папка; список файлов даёт Glob или команда ls");
    const std::string too_large = shown + " больше 20 МБ — уменьшите картинку командой (на Mac: sips -Z 2000 файл)";
    if (stat->size > size_limit_bytes)
        co_return ToolOutcome::error(too_large);
    auto bytes = co_await files.read(path);
    if (!bytes) {
        if (auto refused = refused_read(bytes.error(), shown, too_large))
            co_return ToolOutcome::error(std::move(*refused));
        co_return ToolOutcome::error("не удалось прочитать " + shown + ": " + file_error_text(bytes.error()));
    }
    const std::string name = file_name_string(path);
    auto picture = co_await decode_for_model(context, *bytes);
    if (!picture)
        co_return ToolOutcome::error(name
                                     + " — картинка не открылась: Read показывает PNG и JPEG; другой формат переведите "
                                       "командой (на Mac: sips -s format png «"
                                     + name + "» --out копия.png)");
    Json meta = Json::object();
    meta["path"] = shown;
    meta["picture"] = true;
    meta["width"] = picture->width;
    meta["height"] = picture->height;
    const std::string size = std::to_string(picture->width) + "×" + std::to_string(picture->height);
    // Returns before anything is saved, so no attachment is left behind for a model that could not
    // use it.
    if (!context.can_show_pictures)
        co_return ToolOutcome::ok(name + " — картинка " + size
                                      + ". Эта модель не видит изображения: чтобы посмотреть картинку, выберите модель "
                                        "с картинками на входе.",
                                  std::move(meta));
    std::string stem = path.stem().string();
    if (stem.empty())
        stem = "picture";
    auto saved = chats::save_attachment_checked(context.attachments_dir, text::to_valid_utf8(stem) + ".jpg",
                                                "image/jpeg", picture->jpeg);
    if (!saved)
        co_return ToolOutcome::error(saved.error().message);
    std::string note;
    // The main text gives the picture's own size; the reduced size is mentioned only when encoding
    // changed it, so the model knows that details may be lost.
    if (picture->sent_width != picture->width || picture->sent_height != picture->height)
        note = " (модели — уменьшенной до " + std::to_string(picture->sent_width) + "×"
               + std::to_string(picture->sent_height) + ")";
    ToolOutcome outcome = ToolOutcome::ok("Картинка " + name + " " + size + " приложена ниже" + note + ".", std::move(meta));
    outcome.attachment = std::move(*saved);
    co_return outcome;
}

}  // namespace

asio::awaitable<ToolOutcome> read_tool(const FileToolContext& context, const Json& input)
{
    auto text_path = input_str(input, "file_path");
    if (!text_path)
        text_path = input_str(input, "path");
    if (!text_path)
        co_return ToolOutcome::error(text_path.error().message);
    const FileOps& files = *context.files;
    const std::filesystem::path path = files.resolve(*text_path);
    const std::string shown = path_display_string(path);

    // Decided by extension before any access to the file; read_picture does its own stat and words
    // its errors for pictures.
    if (is_picture_path(path))
        co_return co_await read_picture(context, path, shown);

    // The stat comes before the read, and its time is the one recorded below. If the file changes
    // in between, the recorded stamp is the older one and a later Edit or Write is refused,
    // instead of overwriting text the model never saw.
    auto stat = co_await files.stat(path);
    if (!stat) {
        if (stat.error().kind == FileErrorKind::not_found)
            co_return ToolOutcome::error("файла нет: " + shown + (files.is_local() ? missing_path_hint(path) : ""));
        co_return ToolOutcome::error("не удалось открыть " + shown + ": " + file_error_text(stat.error()));
    }
    if (stat->is_dir)
        co_return ToolOutcome::error(shown + " — это папка; список файлов даёт Glob или команда ls");
    const std::string too_large = shown + " больше 20 МБ — прочитайте нужную часть командой (head, tail, sed -n)";
    if (stat->size > size_limit_bytes)
        co_return ToolOutcome::error(too_large);
    auto bytes = co_await files.read(path);
    if (!bytes) {
        if (auto refused = refused_read(bytes.error(), shown, too_large))
            co_return ToolOutcome::error(std::move(*refused));
        co_return ToolOutcome::error("не удалось прочитать " + shown + ": " + file_error_text(bytes.error()));
    }

    const std::uint64_t offset = input_u64(input, "offset").value_or(0);
    const std::uint64_t limit = input_u64(input, "limit").value_or(0);

    // Documents are told by path and come before the text checks, since docx and xlsx files are
    // ZIP archives that would otherwise be refused as binary. The bytes can be moved out because
    // every branch inside returns.
    if (const auto kind = docs::doc_kind(path)) {
        if (!context.documents)
            co_return ToolOutcome::error(shown + " — чтение документов недоступно");
        auto extracted = co_await context.documents->extract_text(path, std::move(*bytes));
        if (!extracted)
            co_return ToolOutcome::error(std::move(extracted).error().message);
        // The extraction itself succeeded but yielded no text, which is a different case from the
        // service error above.
        if (!*extracted)
            co_return ToolOutcome::error(shown + " — не текстовый файл");
        // Only the kinds that Write and Edit change need a read first.
        if (*kind == docs::DocKind::docx || *kind == docs::DocKind::xlsx)
            context.stamps->record(path, stat->modified);
        co_return numbered_result(shown, **extracted, offset, limit, std::nullopt, kind);
    }

    std::optional<TextWithNote> text;
    if (looks_gzip(*bytes)) {
        // Unpacked text must keep to the same limit as a plain file. If unpacking fails, the
        // result is too long or it does not decode as text, text stays empty and the raw bytes go
        // through the checks below.
        if (auto inflated = gunzip(*bytes, size_limit_bytes + 1); inflated && inflated->size() <= size_limit_bytes) {
            if (auto decoded = decode_text_file(shown, *inflated))
                text = TextWithNote{std::move(*decoded),
                                    std::string("файл сжат gzip — показан распакованный текст; Edit и Write его не меняют")};
        }
    }
    if (!text) {
        // Only the first 8192 bytes are searched for a NUL. One at byte 100 leads to
        // text_without_nuls; one first found at byte 9000 leaves the file on the ordinary text
        // path.
        const std::string_view head = std::string_view(*bytes).substr(0, 8192);
        if (std::memchr(head.data(), 0, head.size()) == nullptr) {
            auto decoded = decode_text_file(shown, *bytes);
            if (!decoded)
                co_return ToolOutcome::error(decoded.error().message);
            text = TextWithNote{std::move(*decoded), std::nullopt};
        } else {
            text = text_without_nuls(*bytes);
            if (!text)
                co_return ToolOutcome::error(shown + " — не текстовый файл" + binary_kind_note(*bytes));
        }
    }
    // A note means the model saw something other than the file's own bytes: unpacked gzip or text
    // with the NULs dropped. No stamp is recorded then, so this read does not entitle Edit or
    // Write to change the file.
    if (!text->note)
        context.stamps->record(path, stat->modified);
    co_return numbered_result(shown, text->text, offset, limit, text->note);
}

}  // namespace kavra::agent
