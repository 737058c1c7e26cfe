#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavra::platform {

// One native file dialog.
struct FileDialog {
    enum class Kind { open_files, choose_folder, save_file };

    Kind kind = Kind::open_files;
    std::string title;
    std::optional<std::string> proposed_name;           // save dialogs
    std::optional<std::filesystem::path> start_folder;  // none: the system's choice
    // One filter: its name and its pattern ("*.md"); none shows every file.
    std::optional<std::pair<std::string, std::string>> filter;
};

// The user's folders a dialog may start in.
enum class KnownFolder { downloads, documents };

// The system's file dialogs. A dialog is shown by the main thread; `run` blocks its caller
// until the user chose, so it is called on a blocking-pool thread, never on the main thread.
// Save dialogs ask before replacing an existing file. Thread-safe.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;

    // The chosen entries in the dialog's order; each is a local path, or none for a choice that
    // is no local file (a remote location). Empty when the user cancelled.
    virtual std::vector<std::optional<std::filesystem::path>> run(const FileDialog& dialog) = 0;

    // The user's folder of that kind (the XDG user directory, else ~/Downloads or ~/Documents)
    // when it exists; none otherwise. Any thread.
    virtual std::optional<std::filesystem::path> known_folder(KnownFolder folder) = 0;
};

// GtkFileChooserNative; `post_to_main` runs work on the main thread.
std::unique_ptr<FileDialogs> make_file_dialogs(std::function<void(std::function<void()>)> post_to_main);
// linux/gtk_file_dialogs.cpp

}  // namespace kavra::platform
