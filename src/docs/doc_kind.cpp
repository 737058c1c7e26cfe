#include "docs/doc_kind.hpp"

#include <string>

#include "core/text.hpp"

namespace kavra::docs {

std::optional<DocKind> doc_kind(const std::filesystem::path& path)
{
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // No dot, or the dot that starts a hidden name: no extension.
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!text::is_valid_utf8(extension))
        return std::nullopt;
    // Full case mapping, so a Unicode letter that lowers to ASCII still counts.
    const std::string lowered = text::to_lower(extension);
    if (lowered == "docx")
        return DocKind::docx;
    if (lowered == "xlsx" || lowered == "xlsm")
        return DocKind::xlsx;
    if (lowered == "pptx")
        return DocKind::pptx;
    if (lowered == "pdf")
        return DocKind::pdf;
    return std::nullopt;
}

std::string_view doc_kind_name(DocKind kind)
{
    switch (kind) {
    case DocKind::docx:
        return "docx";
    case DocKind::xlsx:
        return "xlsx";
    case DocKind::pptx:
        return "pptx";
    case DocKind::pdf:
        return "pdf";
    }
    return "";
}

}  // namespace kavra::docs
