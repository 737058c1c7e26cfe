#pragma once

// Forward declarations of the workspace's types, for headers that only name them.
namespace kavra::workspace {

class FileOps;
struct FileError;

}  // namespace kavra::workspace
