#include "platform/linux/xdg_autostart.hpp"

#include <glib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "core/home.hpp"
#include "core/store.hpp"
#include "platform/linux/desktop_entry.hpp"

namespace kavra::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* entry_group = "Desktop Entry";

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
struct StrvDeleter {
    void operator()(gchar** p) const { g_strfreev(p); }
};
struct KeyFileDeleter {
    void operator()(GKeyFile* p) const { g_key_file_unref(p); }
};

Error autostart_error(int error_number, std::string detail = {})
{
    return Error(ErrorCode::io, "запуск при входе: " + system_text(error_number), std::move(detail));
}

// Missing folders on the way to the entry are created private to the user, as the session's
// configuration folders should be. An entry that exists but is no folder is left for the
// write to report.
int create_private_folders(const fs::path& folder)
{
    if (folder.empty() || ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
        return 0;
    int error_number = errno;
    if (error_number != ENOENT || folder.parent_path() == folder)
        return error_number;
    if (int failed = create_private_folders(folder.parent_path()); failed != 0)
        return failed;
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
        return 0;
    return errno;
}

// The Exec value's first field as the desktop reads it: the string escapes undone by the key
// file reader, the fields split and unquoted as a shell does, then "%%" made "%".
std::optional<std::string> exec_program(GKeyFile* file)
{
    std::unique_ptr<gchar, GFreeDeleter> exec(g_key_file_get_string(file, entry_group, "Exec", nullptr));
    if (!exec)
        return std::nullopt;
    gchar** raw_fields = nullptr;
    if (!g_shell_parse_argv(exec.get(), nullptr, &raw_fields, nullptr))
        return std::nullopt;
    std::unique_ptr<gchar*, StrvDeleter> fields(raw_fields);
    std::string program;
    for (const char* c = fields.get()[0]; *c; ++c) {
        if (*c == '%' && c[1] == '%')
            ++c;
        program += *c;
    }
    return program;
}

// A boolean key that holds exactly `value`; a missing or unreadable key holds neither.
bool key_is(GKeyFile* file, const char* key, bool value)
{
    GError* error = nullptr;
    gboolean held = g_key_file_get_boolean(file, entry_group, key, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    return static_cast<bool>(held) == value;
}

}  // namespace

XdgAutostart::XdgAutostart(fs::path entry, fs::path executable)
    : entry_(std::move(entry))
    , executable_(std::move(executable))
{
}

std::optional<bool> XdgAutostart::enabled() const
{
    if (entry_.empty())
        return std::nullopt;
    gchar* raw_bytes = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(entry_.c_str(), &raw_bytes, &length, &error)) {
        // A missing file, or a missing folder on its way, is a switched-off start.
        bool missing = error->domain == G_FILE_ERROR
            && (error->code == G_FILE_ERROR_NOENT || error->code == G_FILE_ERROR_NOTDIR);
        g_error_free(error);
        if (missing)
            return false;
        return std::nullopt;
    }
    std::unique_ptr<gchar, GFreeDeleter> bytes(raw_bytes);
    std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
    // A file that is no desktop entry does not start this program.
    if (!g_key_file_load_from_data(file.get(), bytes.get(), length, G_KEY_FILE_NONE, nullptr))
        return false;
    auto program = exec_program(file.get());
    if (!program || executable_.empty() || *program != executable_.native())
        return false;
    return !key_is(file.get(), "Hidden", true) && !key_is(file.get(), "X-GNOME-Autostart-enabled", false);
}

Result<void> XdgAutostart::set_enabled(bool enabled)
{
    if (entry_.empty())
        return autostart_error(ENOENT, "no configuration folder");
    if (!enabled) {
        if (::unlink(entry_.c_str()) == 0)
            return {};
        int error_number = errno;
        // Nothing to remove: no file, or no folder for it.
        if (error_number == ENOENT || error_number == ENOTDIR)
            return {};
        return autostart_error(error_number, "remove " + entry_.string());
    }
    if (executable_.empty())
        return autostart_error(ENOENT, "the running executable is unknown");
    auto program = exec_program_field(executable_);
    if (!program)
        return autostart_error(EILSEQ, "executable path " + executable_.string());
    if (int failed = create_private_folders(entry_.parent_path()); failed != 0)
        return autostart_error(failed, "create folder " + entry_.parent_path().string());
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Кавра\n"
                       "Exec=" + *program + " --hidden\n";
    auto written = write_atomic(entry_, text);
    if (!written) {
        Error error = std::move(written).error();
        error.message = "запуск при входе: " + error.message;
        return error;
    }
    return {};
}

fs::path autostart_entry_path(std::string_view entry_name)
{
    fs::path config;
    if (const char* value = std::getenv("XDG_CONFIG_HOME"); value && *value && fs::path(value).is_absolute())
        config = value;
    else if (auto home = user_profile_dir())
        config = *home / ".config";
    else
        return {};
    return config / "autostart" / std::string(entry_name);
}

fs::path running_executable()
{
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    // A file replaced while the process runs (an update in place) leaves the kernel naming
    // the old one "<path> (deleted)"; the program to start next time is the new file.
    constexpr std::string_view deleted = " (deleted)";
    const std::string& text = path.native();
    if (text.ends_with(deleted) && !fs::exists(path, ec)) {
        fs::path renewed = text.substr(0, text.size() - deleted.size());
        if (fs::exists(renewed, ec))
            return renewed;
    }
    return path;
}

std::unique_ptr<Autostart> make_autostart(std::string_view entry_name)
{
    return std::make_unique<XdgAutostart>(autostart_entry_path(entry_name), running_executable());
}

}  // namespace kavra::platform
