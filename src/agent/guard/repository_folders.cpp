#include "agent/guard/repository_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <list>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "agent/guard/paths.hpp"

namespace kavra::guard {

namespace {

// A ".git" file or a "commondir" file holds one short line; anything longer is not one.
constexpr std::size_t kMaxPointerFileBytes = 4096;
// The most entries one git folder's listing visits before it gives up and counts every file
// with more than one link on that device as one of its files.
constexpr std::size_t kMaxListedEntries = 200'000;

// The first bytes of a small regular file; nothing when it cannot be read or is larger.
std::optional<std::string> read_small_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0
        && static_cast<std::size_t>(info.st_size) <= kMaxPointerFileBytes) {
        std::string bytes(kMaxPointerFileBytes + 1, '\0');
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            if (got == bytes.size())
                break;
        }
        if (got <= kMaxPointerFileBytes) {
            bytes.resize(got);
            text = std::move(bytes);
        }
    }
    ::close(fd);
    return text;
}

// The first line without its line end ("\n", "\r\n").
std::string_view first_line(std::string_view text)
{
    const std::size_t end = text.find('\n');
    if (end != std::string_view::npos)
        text = text.substr(0, end);
    while (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    return text;
}

std::string join(std::string_view folder, std::string_view relative)
{
    std::string joined(folder);
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    joined += relative;
    return joined;
}

bool is_folder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder a pointer names, links followed, when it is an existing folder.
std::optional<std::string> existing_folder(const std::string& path)
{
    std::optional<std::string> real = follow_links(path);
    if (!real || !is_folder(*real))
        return std::nullopt;
    return real;
}

// The common folder a git folder names in its "commondir" file, relative to the git folder.
std::string common_dir_of(const std::string& git_dir)
{
    const std::optional<std::string> text = read_small_file(join(git_dir, "commondir"));
    if (!text)
        return {};
    const std::string_view line = first_line(*text);
    if (line.empty())
        return {};
    const std::string target = line.front() == '/' ? std::string(line) : join(git_dir, line);
    std::optional<std::string> real = existing_folder(target);
    if (!real || *real == git_dir)
        return {};
    return std::move(*real);
}

// The git folder a ".git" entry of `folder` names, links followed: the entry itself when it
// is a folder, the target of its "gitdir: " line when it is a file. Nothing when it names no
// folder.
std::optional<std::string> named_git_dir(const std::string& folder, const std::string& dot_git,
                                         const struct stat& info)
{
    if (S_ISDIR(info.st_mode))
        return follow_links(dot_git);
    if (!S_ISREG(info.st_mode))
        return std::nullopt;
    const std::optional<std::string> text = read_small_file(dot_git);
    if (!text)
        return std::nullopt;
    const std::optional<std::string> target = gitdir_file_target(*text, folder);
    return target ? existing_folder(*target) : std::nullopt;
}

std::string parent_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool under(std::string_view path, const std::string& folder)
{
    return !folder.empty() && path_starts_with(path, folder);
}

bool same_entry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool not_older(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// The moment from which a file's change time surely lies after a listing made now: file
// systems stamp with a coarse clock, some only to the second or two, so two seconds earlier.
struct timespec listing_time()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec -= 2;
    return now;
}

// One repository as a local run knows it, with the identities of its files once listed.
struct KnownRepository {
    RepositoryFolders folders;
    bool listed = false;
    struct timespec listed_at {};
    // Devices whose listing stopped at the limit: every file there with more than one link
    // counts as one of the repository's.
    std::set<dev_t> incomplete;
    std::set<std::pair<dev_t, ino_t>> files;

    bool reaches(std::string_view real) const
    {
        return under(real, folders.git_dir) || under(real, folders.common_dir);
    }

    // Lists the regular files below one folder: links are not followed, other devices and
    // folders named "objects" are left out.
    void list(const std::string& root)
    {
        struct stat top {};
        if (::lstat(root.c_str(), &top) != 0 || !S_ISDIR(top.st_mode))
            return;
        std::vector<std::string> todo{root};
        std::size_t visited = 0;
        while (!todo.empty()) {
            const std::string folder = std::move(todo.back());
            todo.pop_back();
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                continue;
            DIR* dir = ::fdopendir(fd);
            if (dir == nullptr) {
                ::close(fd);
                continue;
            }
            while (const dirent* entry = ::readdir(dir)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                if (++visited > kMaxListedEntries) {
                    incomplete.insert(top.st_dev);
                    ::closedir(dir);
                    return;
                }
                struct stat info {};
                if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_dev != top.st_dev)
                    continue;
                if (S_ISREG(info.st_mode))
                    files.emplace(info.st_dev, info.st_ino);
                else if (S_ISDIR(info.st_mode) && name != "objects")
                    todo.push_back(join(folder, name));
            }
            ::closedir(dir);
        }
    }

    // Whether `file` (a regular file with more than one link) is also a file of this
    // repository. The listing is made again when the file's links changed since it was made
    // (a link count change or a rename moves its change time), so a name given later counts.
    bool holds(const struct stat& file)
    {
        if (!listed || not_older(file.st_ctim, listed_at)) {
            listed = true;
            listed_at = listing_time();
            incomplete.clear();
            files.clear();
            if (!under(folders.git_dir, folders.common_dir))
                list(folders.git_dir);
            if (!folders.common_dir.empty() && !under(folders.common_dir, folders.git_dir))
                list(folders.common_dir);
        }
        return incomplete.count(file.st_dev) != 0 || files.count({file.st_dev, file.st_ino}) != 0;
    }
};

// Walks up as git does on every run: a ".git" made during the run (a new repository, or
// one with a separate git folder) counts at once. Each level costs one stat; what a ".git"
// entry says is read again only when that entry changed, and a git folder is listed once.
class LocalRepositoryBoundary final : public RepositoryBoundary {
public:
    bool reaches(std::string_view, const std::optional<std::string>& real, std::string_view project_dir) const override
    {
        if (!real || real->empty() || (*real)[0] != '/')
            return false;
        const std::lock_guard lock(mutex_);
        std::set<std::string> project_chain;
        KnownRepository* project = nullptr;
        if (const std::string* root = real_project(project_dir))
            project = walk(*root, nullptr, &project_chain, nullptr);
        KnownRepository* own = walk(parent_of(*real), &project_chain, nullptr, project);
        KnownRepository* repositories[2] = {project, own != project ? own : nullptr};
        for (KnownRepository* repository : repositories)
            if (repository != nullptr && repository->reaches(*real))
                return true;
        // A hard link: the same file under another name. Only a file with more than one link
        // can be one, so only then are the git folders listed.
        struct stat info {};
        if (::stat(real->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink <= 1)
            return false;
        for (KnownRepository* repository : repositories)
            if (repository != nullptr && repository->holds(info))
                return true;
        return false;
    }

private:
    struct DotGit {
        struct stat entry {};
        KnownRepository* repository = nullptr;
    };

    const std::string* real_project(std::string_view project_dir) const
    {
        if (project_dir.empty())
            return nullptr;
        auto found = projects_.find(project_dir);
        if (found == projects_.end()) {
            std::optional<std::string> real = follow_links(project_dir);
            found = projects_.emplace(std::string(project_dir), real ? std::move(*real) : std::string()).first;
        }
        return found->second.empty() ? nullptr : &found->second;
    }

    // The repository of `folder`: the nearest ".git" at or above it. A walk that reaches a
    // folder of `joins` (the project's walk) ends there with `joined`; `record` collects the
    // folders passed.
    KnownRepository* walk(std::string folder, const std::set<std::string>* joins, std::set<std::string>* record,
                          KnownRepository* joined) const
    {
        for (;;) {
            if (joins != nullptr && joins->count(folder) != 0)
                return joined;
            if (record != nullptr)
                record->insert(folder);
            const std::string dot_git = join(folder, ".git");
            struct stat info {};
            if (::stat(dot_git.c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)))
                return repository_at(folder, dot_git, info);
            if (folder == "/")
                return nullptr;
            folder = parent_of(folder);
        }
    }

    // What the ".git" entry of `folder` names, from the cache while the entry is unchanged.
    // A ".git" file that names no folder stops the search, as it stops git.
    KnownRepository* repository_at(const std::string& folder, const std::string& dot_git,
                                   const struct stat& info) const
    {
        DotGit& slot = dot_gits_[dot_git];
        if (slot.entry.st_ino != 0 && same_entry(slot.entry, info))
            return slot.repository;
        const std::optional<std::string> git_dir = named_git_dir(folder, dot_git, info);
        slot.entry = info;
        slot.repository = git_dir ? &known_repository(*git_dir) : nullptr;
        return slot.repository;
    }

    KnownRepository& known_repository(const std::string& git_dir) const
    {
        for (KnownRepository& known : repositories_)
            if (known.folders.git_dir == git_dir)
                return known;
        KnownRepository& added = repositories_.emplace_back();
        added.folders.git_dir = git_dir;
        added.folders.common_dir = common_dir_of(git_dir);
        return added;
    }

    mutable std::mutex mutex_;
    mutable std::map<std::string, std::string, std::less<>> projects_;  // project folder → it with links followed
    mutable std::map<std::string, DotGit> dot_gits_;                   // a ".git" path → what it named
    // A list: the caches hold pointers into it, so its elements never move.
    mutable std::list<KnownRepository> repositories_;
};

class PlacedRepositoryBoundary final : public RepositoryBoundary {
public:
    explicit PlacedRepositoryBoundary(PlacedRepository placed)
        : placed_(std::move(placed))
    {
    }

    bool reaches(std::string_view path, const std::optional<std::string>&, std::string_view) const override
    {
        const auto found = placed_.paths.find(path);
        if (found == placed_.paths.end())
            return false;
        const PlacedPath& where = found->second;
        return where.shares_git_file || has_git_component(where.real) || under(where.real, placed_.git_dir)
               || under(where.real, placed_.common_dir);
    }

private:
    PlacedRepository placed_;
};

}  // namespace

std::optional<std::string> gitdir_file_target(std::string_view text, std::string_view folder)
{
    constexpr std::string_view prefix = "gitdir: ";
    const std::string_view line = first_line(text);
    if (!line.starts_with(prefix) || line.size() == prefix.size())
        return std::nullopt;
    const std::string_view target = line.substr(prefix.size());
    return target.front() == '/' ? std::string(target) : join(folder, target);
}

std::optional<RepositoryFolders> find_repository(const std::string& folder)
{
    std::string current = folder;
    for (;;) {
        const std::string dot_git = join(current, ".git");
        struct stat info {};
        if (::stat(dot_git.c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
            std::optional<std::string> git_dir = named_git_dir(current, dot_git, info);
            if (!git_dir)
                return std::nullopt;
            RepositoryFolders folders;
            folders.common_dir = common_dir_of(*git_dir);
            folders.git_dir = std::move(*git_dir);
            return folders;
        }
        if (current == "/")
            return std::nullopt;
        current = parent_of(current);
    }
}

std::shared_ptr<RepositoryBoundary> make_local_repository_boundary()
{
    return std::make_shared<LocalRepositoryBoundary>();
}

std::shared_ptr<const RepositoryBoundary> make_placed_repository_boundary(PlacedRepository placed)
{
    return std::make_shared<PlacedRepositoryBoundary>(std::move(placed));
}

}  // namespace kavra::guard
