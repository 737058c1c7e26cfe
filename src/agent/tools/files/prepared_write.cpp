/*
 * Decides from a path whether a file can be written as text, edited as an Office document, or must
 * be refused. text_write_target takes the path from the call's input, resolves it and then applies
 * document_write_refusal, so a caller gets either a usable path or a ready error text.
 */
#include "agent/tools/files/prepared_write.hpp"

#include "agent/tools/file_ops.hpp"
#include "agent/tools/input.hpp"
#include "core/store.hpp"

namespace kavra::agent {

std::optional<std::string> document_write_refusal(const std::filesystem::path& path)
{
    const auto kind = docs::doc_kind(path);
    if (kind != docs::DocKind::pdf && kind != docs::DocKind::pptx)
        return std::nullopt;
    const std::string_view upper = kind == docs::DocKind::pdf ? "PDF" : "PPTX";
    return path_display_string(path) + " — документ " + std::string(upper)
           + ": его не записать текстом. Создайте Word (.docx) или Excel (.xlsx) через Write, либо командой "
             "(Python: python-pptx; pandoc)";
}

std::optional<docs::DocKind> editable_document_kind(const std::filesystem::path& path)
{
    const auto kind = docs::doc_kind(path);
    if (kind == docs::DocKind::docx || kind == docs::DocKind::xlsx)
        return kind;
    return std::nullopt;
}

Result<std::filesystem::path> text_write_target(const Json& input, const FileOps& files)
{
    // `file_path` wins when both fields are readable; when neither is, the error returned is the
    // one for `path`.
    auto text_path = input_str(input, "file_path");
    if (!text_path)
        text_path = input_str(input, "path");
    if (!text_path)
        return std::move(text_path).error();
    std::filesystem::path path = files.resolve(*text_path);
    if (auto refusal = document_write_refusal(path))
        return Error(*refusal);
    return path;
}

}  // namespace kavra::agent
