/*
 * Finds the folder for the program's stores and creates it. `resolve_home_dir` works on values
 * handed to it, while `kavra_home_env` and `user_profile_dir` fetch those values from the
 * environment and the password database. `fallback_home_dir` builds on `create_home_dir` but then
 * inspects the result, because an entry in the shared temporary folder may belong to someone else.
 */
#include "core/home.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace kavra {

namespace {

std::optional<std::filesystem::path> password_database_home()
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // A suggestion of zero or less means the system names no size, so the search starts at 16384
    // bytes.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int e = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles while it is too small, up to 1 MiB: from 16384 bytes that is six
        // doublings. After that ERANGE counts as a failed lookup.
        if (e == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user without an entry gives 0 with `found` null, so both are tested. `pw_dir` points
        // into `buffer`, and the path returned below copies it before the buffer goes.
        if (e != 0 || !found || !found->pw_dir || found->pw_dir[0] == '\0')
            return std::nullopt;
        return std::filesystem::path(found->pw_dir);
    }
}

}  // namespace

std::optional<std::filesystem::path> user_profile_dir()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0')
        return std::filesystem::path(home);
    return password_database_home();
}

std::optional<std::filesystem::path> resolve_home_dir(std::optional<std::string_view> kavra_home,
                                                      const std::optional<std::filesystem::path>& profile)
{
    if (kavra_home && !kavra_home->empty()) {
        std::filesystem::path dir(*kavra_home);
        if (dir.is_absolute())
            return dir;
        std::error_code ec;
        std::filesystem::path current = std::filesystem::current_path(ec);
        // Without a current folder a relative value names nothing; the profile folder is
        // deliberately not tried, since the user asked for another place.
        if (ec)
            return std::nullopt;
        return current / dir;
    }
    if (profile)
        return *profile / ".kavra";
    return std::nullopt;
}

std::optional<std::string_view> kavra_home_env()
{
    const char* value = std::getenv("KAVRA_HOME");
    if (!value)
        return std::nullopt;
    // The view points into the environment itself, so it must not be kept across a change of the
    // variable.
    return std::string_view(value);
}

std::optional<std::filesystem::path> relaunch_marker_path()
{
    auto dir = resolve_home_dir(kavra_home_env(), user_profile_dir());
    if (!dir)
        return std::nullopt;
    return *dir / ".relaunch.json";
}

Result<void> create_home_dir(const std::filesystem::path& dir)
{
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        // A trailing slash yields an empty last part, which names no further folder.
        if (part.empty())
            continue;
        prefix /= part;
        // Creating first and looking afterwards leaves no gap in which another process could make
        // the folder and cause a false failure.
        if (::mkdir(prefix.c_str(), 0700) == 0)
            continue;
        // Saved at once, since the `stat` below may overwrite errno.
        int e = errno;
        struct stat info {};
        if (e == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        // The name is taken by something that is not a reachable folder, such as a plain file, so
        // "not a directory" describes the failure better than "exists".
        if (e == EEXIST)
            e = ENOTDIR;
        return Error(ErrorCode::io, system_text(e), "create folder " + prefix.string());
    }
    return {};
}

Result<std::filesystem::path> fallback_home_dir()
{
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec)
        return Error(ErrorCode::io, ec.message(), "temporary folder");
    std::filesystem::path dir = temp / ".kavra";
    auto created = create_home_dir(dir);
    // The checks come after the creation so that nothing can be put in the folder's place
    // between them; in the sticky temporary folder others cannot rename our folder later.
    struct stat info {};
    // `lstat` is needed because `create_home_dir` follows links and accepts a link to a folder.
    // When nothing is there, the creation error is reported first, as it holds the cause.
    if (::lstat(dir.c_str(), &info) != 0) {
        if (!created)
            return created.error();
        return Error(ErrorCode::io, system_text(errno), "lstat " + dir.string());
    }
    if (S_ISLNK(info.st_mode))
        return Error(ErrorCode::failed, "это символическая ссылка, а не папка: не используется",
                     dir.string() + " is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return Error(ErrorCode::failed, "это не папка", dir.string() + " is not a folder");
    if (info.st_uid != ::geteuid())
        return Error(ErrorCode::failed, "папка принадлежит другому пользователю: не используется",
                     dir.string() + " belongs to uid " + std::to_string(info.st_uid));
    if (!created)
        return created.error();
    return dir;
}

}  // namespace kavra
