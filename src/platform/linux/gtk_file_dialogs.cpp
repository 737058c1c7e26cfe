/*
 * Shows native GTK file choosers for callers on other threads and finds the user's documents and
 * downloads folders. `run` posts the showing to the main thread and waits on a future; the
 * response handler there gathers the choice, fulfils the promise and frees the dialog.
 * `ShownDialog` is the only state the two threads share, and after posting it belongs to the main
 * thread.
 */
#include "platform/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <system_error>
#include <utility>

namespace kavra::platform {

namespace {

namespace fs = std::filesystem;

using Choice = std::vector<std::optional<fs::path>>;

// One shown dialog: lives from `show` until its response, on the main thread.
struct ShownDialog {
    // An owned reference: a native chooser is not a widget inside a window, so the response
    // handler has to release it.
    GtkFileChooserNative* native = nullptr;
    std::promise<Choice> chosen;
};

// Ends the dialog, whatever the response. Anything but acceptance gives an empty list, while
// accepting one local and one remote item gives two entries, the second without a path.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    auto* shown = static_cast<ShownDialog*>(data);
    Choice choice;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next) {
            auto* file = static_cast<GFile*>(item->data);
            // A remote location has no local path: it is kept as a gap, not a path.
            if (char* path = g_file_get_path(file)) {
                choice.emplace_back(fs::path(path));
                g_free(path);
            } else {
                choice.emplace_back(std::nullopt);
            }
        }
        g_slist_free_full(files, g_object_unref);
    }
    // Wakes the thread in `run`. The future keeps the result alive by itself, so the promise can
    // be deleted right after.
    shown->chosen.set_value(std::move(choice));
    g_object_unref(shown->native);
    delete shown;
}

void show_file_dialog(const FileDialog& dialog, ShownDialog* shown)
{
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (dialog.kind == FileDialog::Kind::choose_folder)
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    else if (dialog.kind == FileDialog::Kind::save_file)
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
    shown->native = gtk_file_chooser_native_new(dialog.title.c_str(), nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(shown->native);
    // Lets the user pick remote locations too, which is why an accepted entry may lack a path.
    gtk_file_chooser_set_local_only(chooser, FALSE);
    if (dialog.kind == FileDialog::Kind::open_files)
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (dialog.kind == FileDialog::Kind::save_file) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (dialog.proposed_name)
            gtk_file_chooser_set_current_name(chooser, dialog.proposed_name->c_str());
    }
    if (dialog.start_folder)
        gtk_file_chooser_set_current_folder(chooser, dialog.start_folder->c_str());
    if (dialog.filter) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, dialog.filter->first.c_str());
        gtk_file_filter_add_pattern(filter, dialog.filter->second.c_str());
        // The chooser takes over the new filter's floating reference, so it is not released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
    // Connected before showing, so `shown` has its handler, and with it its release, before a
    // response can come.
    g_signal_connect(shown->native, "response", G_CALLBACK(on_file_dialog_response), shown);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(shown->native));
}

// The `error_code` overload turns a failed lookup, such as a denied one, into no folder instead of
// an exception.
std::optional<fs::path> existing_folder(const fs::path& path)
{
    std::error_code ec;
    if (!path.empty() && fs::is_directory(path, ec))
        return path;
    return std::nullopt;
}

class GtkFileDialogs final : public FileDialogs {
public:
    explicit GtkFileDialogs(std::function<void(std::function<void()>)> post_to_main)
        : post_to_main_(std::move(post_to_main))
    {
    }

    // The dialog opens without blocking the window loop; this thread waits for its answer.
    Choice run(const FileDialog& dialog) override
    {
        auto* shown = new ShownDialog();
        // Taken before posting: once posted, `shown` may be answered and deleted at any moment.
        // The dialog description is copied into the task for the same reason of lifetime.
        std::future<Choice> chosen = shown->chosen.get_future();
        post_to_main_([dialog, shown] { show_file_dialog(dialog, shown); });
        // Blocks until the user responds, so `run` must not be called on the main thread, whose
        // loop has to show the dialog.
        return chosen.get();
    }

    std::optional<fs::path> known_folder(KnownFolder folder) override
    {
        // The configured folder wins if it exists. Otherwise the English name under HOME is tried:
        // with HOME=/home/me, downloads gives /home/me/Downloads, or nothing when that is not a
        // directory.
        const bool downloads = folder == KnownFolder::downloads;
        if (const char* named = g_get_user_special_dir(downloads ? G_USER_DIRECTORY_DOWNLOAD : G_USER_DIRECTORY_DOCUMENTS)) {
            if (auto found = existing_folder(named))
                return found;
        }
        const char* home = std::getenv("HOME");
        if (!home || !*home)
            return std::nullopt;
        return existing_folder(fs::path(home) / (downloads ? "Downloads" : "Documents"));
    }

private:
    std::function<void(std::function<void()>)> post_to_main_;
};

}  // namespace

std::unique_ptr<FileDialogs> make_file_dialogs(std::function<void(std::function<void()>)> post_to_main)
{
    return std::make_unique<GtkFileDialogs>(std::move(post_to_main));
}

}  // namespace kavra::platform
