#pragma once

#include <filesystem>
#include <string>

// The hint appended to a "file not found" message for a local path.
namespace kavra::agent {

// For a local path that does not exist: when its parent folder is missing, " — папки {parent}
// нет; ближайшая существующая — {ancestor}" with the nearest existing ancestor; when the parent
// exists, " — рядом есть похожие: {names}" with up to five similar names of the parent's first
// 10,000 entries; otherwise the empty text. Lists one folder on the calling thread (blocking);
// never fails.
std::string missing_path_hint(const std::filesystem::path& path);

}  // namespace kavra::agent
