#pragma once

#include <filesystem>
#include <string>

namespace kavra::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes a file whole (test set-up).
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Reads a file whole; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace kavra::test
