#pragma once

#include <filesystem>
#include <memory>

#include "workspace/fwd.hpp"

namespace kavra {
class Runtime;
}

namespace kavra::agent {

using workspace::FileOps;
class ReadStamps;
class Documents;

// What the file tools take of a run: its file operations and read stamps, whether its model
// can see pictures, where pictures are stored, and the runtime whose blocking pool decodes
// them (none: decoded on the calling task, as tests do), and the documents service that reads
// PDF and Office files as text.
struct FileToolContext {
    std::shared_ptr<FileOps> files;
    std::shared_ptr<ReadStamps> stamps;
    bool can_show_pictures = false;
    std::filesystem::path attachments_dir;
    Runtime* runtime = nullptr;
    std::shared_ptr<Documents> documents;
};

}  // namespace kavra::agent
