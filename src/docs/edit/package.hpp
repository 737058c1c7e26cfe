#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "docs/office_zip.hpp"

// What every in-place edit of a Word or Excel package shares: byte-range edits of XML parts,
// the check that an edited part is still sound, and the rewrite of the package around the
// changed parts, copying every other entry raw.
namespace kavra::docs {

// One change of a part as read: the bytes from `start` to `end` become `text`. `start` ==
// `end` inserts; an empty `text` deletes. Offsets are positions the XML reader reported.
struct XmlEdit {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
};

// Part name (exact, as stored) -> the complete new text of that part.
using ReplacedParts = std::map<std::string, std::string>;

// The part with `edits` applied: highest `start` first, the larger `end` first on equal
// starts, so every offset still refers to the text as read and an insertion at the start of
// a replaced element lands in front of it. Edits never overlap; two insertions at one point
// keep the order of the list.
std::string apply_xml_edits(std::string_view part, std::vector<XmlEdit> edits);

// None when `part` is sound XML with every element closed; else "правка испортила разметку
// документа (…) — документ не изменён" with the reader's description, or the same text
// without it when elements are left open at the end.
std::optional<std::string> check_edited_xml(std::string_view part);

// The new package: the entries of `source` in their order, `removed` left out, each part named
// in `replaced` written anew with its source entry's method and time, every other entry copied
// raw. A replaced name with no entry is not added. Fails with "файл повреждён или это не
// документ Office" or the ZIP writer's own text. Blocks; pure.
Result<std::string> rewrite_zip(std::string_view source, const ReplacedParts& replaced,
                                const std::vector<std::string>& removed);

// A part read whole for an edit: none when it is absent, unreadable or not UTF-8; fails with
// the budget texts, or with "{name}: часть документа больше 64 МБ — правка не поддерживается"
// when the part is longer than the reader's cut (writing back a cut part would lose its rest).
Result<std::optional<std::string>> read_part_for_edit(OfficeZip& zip, std::string_view name);

}  // namespace kavra::docs
