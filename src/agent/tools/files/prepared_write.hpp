#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "docs/doc_kind.hpp"
#include "workspace/fwd.hpp"

// A computed change of one file that the Write tool carries out: made by the Write tool's
// preflight and by the Edit tool.
namespace kavra::agent {

struct PreparedWrite {
    std::filesystem::path path;           // the resolved path
    std::string content;                  // the new text
    std::optional<std::string> previous;  // the text before; absent for a new file
    std::optional<std::string> document_bytes;  // ready bytes of an edited document
    std::optional<docs::DocKind> document_kind;  // docx or xlsx
    bool record_stamp = true;  // record the file's stamp after the write
    // False when `previous` cannot give the old bytes back (the file was not valid UTF-8):
    // such a change gets no undo record.
    bool previous_restorable = true;
};

// For a PDF or PowerPoint path: "{path} — документ {PDF|PPTX}: его не записать текстом. …";
// nothing for any other path.
std::optional<std::string> document_write_refusal(const std::filesystem::path& path);

// docx or xlsx when the path names such a document; nothing otherwise.
std::optional<docs::DocKind> editable_document_kind(const std::filesystem::path& path);

using workspace::FileOps;

// The file a Write or Edit call names (`file_path`, else `path`), resolved by the run's file
// operations; fails with the missing-field text or a document refusal (PDF, PowerPoint).
Result<std::filesystem::path> text_write_target(const Json& input, const FileOps& files);

}  // namespace kavra::agent
