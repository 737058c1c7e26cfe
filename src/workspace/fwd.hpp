#pragma once

// Forward declarations of the workspace's types, for headers that only name them.
namespace kavra::workspace {

class FileOps;

}  // namespace kavra::workspace
