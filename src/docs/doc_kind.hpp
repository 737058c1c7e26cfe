#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// The document kinds that the agent and the side panel read as text, told apart by the file
// name alone.
namespace kavra::docs {

enum class DocKind { docx, xlsx, pptx, pdf };

// The kind of a path from its file name's extension (the part after the last dot of the last
// component), compared without regard to case: docx, xlsx and xlsm, pptx, pdf. A name that
// starts with its only dot (".docx") has no extension; an extension that is not valid UTF-8,
// any other extension and a name without one give none. Pure; never fails.
std::optional<DocKind> doc_kind(const std::filesystem::path& path);

// "docx", "xlsx", "pptx" or "pdf".
std::string_view doc_kind_name(DocKind kind);

}  // namespace kavra::docs
