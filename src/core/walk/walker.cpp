/*
 * Walks a folder tree depth first and hands the entries that pass the filters to a visitor. A run
 * first loads the ignore rules from above the root and the global excludes file, then recurses;
 * each entered folder pushes its own rules on a stack and pops them when done. Entries are judged
 * against that stack from the innermost folder outwards. The recursion shares one path buffer,
 * extended for an entry and cut back after it, and the visitor sees views into it. A stop from the
 * visitor sets a flag that ends the loop on every level.
 */
#include "core/walk/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/text.hpp"

namespace kavra::walk {

namespace fs = std::filesystem;

namespace {

// Ignore files larger than this are somebody's mistake; reading them whole would cost more than
// the walk they are meant to shorten.
constexpr std::size_t max_ignore_file_bytes = 16 * 1024 * 1024;

// Owns one file descriptor and closes it on scope exit; a negative value, from a failed open or
// after release, is left alone.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The whole of a small regular file; empty when it is missing, not regular or unreadable.
// O_NONBLOCK: a FIFO planted under an ignore file's name must not hold the walk.
std::string read_small_file(int dir_fd, const char* name)
{
    Descriptor fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return {};
    struct stat st {};
    // Type and size come from the open descriptor, so they describe the very file read below,
    // whatever happens to its name meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_ignore_file_bytes)
        return {};
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // One read may return less than asked for. If the file shrank, the text is cut to what
    // arrived; bytes added after fstat are not read.
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::string read_small_file(const fs::path& path)
{
    return read_small_file(AT_FDCWD, path.c_str());
}

std::optional<std::string> env_value(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// `core.excludesFile` of a git configuration text, with "~/" expanded; none when absent.
std::optional<fs::path> excludes_file_of(std::string_view config, const std::optional<std::string>& home)
{
    // A later setting replaces an earlier one, so the scan runs to the end instead of returning at
    // the first hit.
    std::optional<fs::path> found;
    bool in_core = false;
    std::size_t pos = 0;
    while (pos < config.size()) {
        auto nl = config.find('\n', pos);
        std::string_view line =
            text::trim(config.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? config.size() : nl + 1;
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            auto close = line.find(']');
            std::string_view section = text::trim(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
            in_core = text::equals_ascii_nocase(section, "core");
            continue;
        }
        if (!in_core)
            continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (!text::equals_ascii_nocase(text::trim(line.substr(0, eq)), "excludesfile"))
            continue;
        std::string_view value = text::trim(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.empty())
            continue;
        // Both characters of "~/" are cut, because joining the home folder with "/x" would give
        // just "/x": an absolute right side replaces the left.
        if (value.starts_with("~/") && home)
            found = fs::path(*home) / std::string(value.substr(2));
        else
            found = fs::path(std::string(value));
    }
    return found;
}

// The rules of one folder and the means to turn a path relative to the root into one relative to
// this folder: inside the root `offset` bytes are cut off, above it `prefix` is put in front.
struct IgnoreNode {
    IgnoreRules ignore;
    IgnoreRules gitignore;
    IgnoreRules exclude;
    bool has_git = false;
    bool above_root = false;
    std::size_t offset = 0;  // inside the root: where the path below this folder starts
    std::string prefix;      // above the root: the root's path relative to this folder, with "/"
};

// Reads the ignore files of the open folder `dir_fd`; `names` are its sorted entry names when
// known, so missing files cost no system call.
IgnoreNode read_node(int dir_fd, const std::vector<std::string>* names)
{
    auto has = [&](const char* name) {
        if (names == nullptr)
            return true;
        return std::binary_search(names->begin(), names->end(), std::string_view(name),
                                  [](std::string_view a, std::string_view b) { return a < b; });
    };
    IgnoreNode node;
    if (has(".ignore"))
        node.ignore = IgnoreRules::parse(read_small_file(dir_fd, ".ignore"));
    if (has(".gitignore"))
        node.gitignore = IgnoreRules::parse(read_small_file(dir_fd, ".gitignore"));
    if (has(".git")) {
        struct stat st {};
        if (::fstatat(dir_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A ".git" of any type marks a work tree; an exclude file is looked for only when it
            // is a real folder.
            node.has_git = true;
            if (S_ISDIR(st.st_mode))
                node.exclude = IgnoreRules::parse(read_small_file(dir_fd, ".git/info/exclude"));
        }
    }
    return node;
}

// A copy of what readdir gave, since the next call on the same stream may overwrite its record.
struct DirEntry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

class Walker {
public:
    Walker(const WalkSettings& settings, const std::function<WalkStep(const WalkEntry&)>& visit)
        : settings_(settings)
        , visit_(visit)
    {
    }

    void run(const fs::path& root)
    {
        std::string root_text = root.string();
        struct stat st {};
        // stat follows links, so a root that is itself a link is walked, unlike links met below
        // it.
        if (::stat(root_text.c_str(), &st) != 0)
            return;
        if (S_ISREG(st.st_mode)) {
            std::string name = root.filename().string();
            visit_(WalkEntry{root_text, name, name});
            return;
        }
        if (!S_ISDIR(st.st_mode))
            return;
        Descriptor fd(::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0)
            return;
        // Has to come before the descent, as the root's first entry is already judged by these
        // rules.
        if (settings_.use_ignore_files) {
            read_parents(root);
            if (auto file = global_excludes_file())
                global_ = IgnoreRules::parse(read_small_file(*file));
        }
        path_ = root_text;
        // The "/" must be there before the length is taken: "src" becomes "src/" with length 4, so
        // "src/a.c" gives "a.c". A root of "/" is not doubled.
        if (path_.empty() || path_.back() != '/')
            path_ += '/';
        root_length_ = path_.size();
        walk_dir(fd.release(), 1);
    }

private:
    const WalkSettings& settings_;
    const std::function<WalkStep(const WalkEntry&)>& visit_;
    std::vector<IgnoreNode> parents_;  // outermost first
    std::vector<IgnoreNode> nodes_;    // the root first, then each entered folder
    IgnoreRules global_;
    // How many folders in `parents_` and `nodes_` together hold a ".git"; at zero git's own rules
    // are not asked.
    std::size_t git_nodes_ = 0;
    std::string path_;
    std::size_t root_length_ = 0;
    std::string scratch_;
    bool stopped_ = false;

    // Links in the root are resolved first, so the folders climbed are the real ones. For "/a/b"
    // the chain is "/a", "/", then reversed, with prefixes "b/" and "a/b/". The root itself is
    // left to walk_dir.
    void read_parents(const fs::path& root)
    {
        std::error_code ec;
        fs::path canonical = fs::canonical(root, ec);
        if (ec)
            return;
        std::vector<fs::path> chain;
        for (fs::path p = canonical; p.has_relative_path(); p = p.parent_path())
            chain.push_back(p.parent_path());
        std::reverse(chain.begin(), chain.end());
        for (const fs::path& dir : chain) {
            Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd.get() < 0)
                continue;
            IgnoreNode node = read_node(fd.get(), nullptr);
            node.above_root = true;
            node.prefix = canonical.lexically_relative(dir).generic_string() + "/";
            if (node.has_git)
                ++git_nodes_;
            parents_.push_back(std::move(node));
        }
    }

    // Within one kind of file the nearest folder with a verdict wins. In a work tree the kinds are
    // gathered separately, because kind ranks before nearness: an outer ".ignore" beats an inner
    // ".gitignore".
    IgnoreMatch match_ignore_files(std::string_view rel, std::string_view name, bool is_dir)
    {
        if (git_nodes_ == 0) {
            // Outside a git work tree only ".ignore" files count.
            for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it)
                if (!it->ignore.empty())
                    if (auto m = it->ignore.match(rel.substr(it->offset), name, is_dir); m != IgnoreMatch::none)
                        return m;
            for (auto it = parents_.rbegin(); it != parents_.rend(); ++it)
                if (!it->ignore.empty()) {
                    scratch_.assign(it->prefix).append(rel);
                    if (auto m = it->ignore.match(scratch_, name, is_dir); m != IgnoreMatch::none)
                        return m;
                }
            return IgnoreMatch::none;
        }
        IgnoreMatch by_ignore = IgnoreMatch::none;
        IgnoreMatch by_gitignore = IgnoreMatch::none;
        IgnoreMatch by_exclude = IgnoreMatch::none;
        IgnoreMatch by_global = IgnoreMatch::none;
        bool saw_git = false;
        auto consider = [&](const IgnoreNode& node, std::string_view sub) {
            if (by_ignore == IgnoreMatch::none && !node.ignore.empty())
                by_ignore = node.ignore.match(sub, name, is_dir);
            // Git's own rules end at the nearest work tree, while ".ignore" files go on counting
            // above it.
            if (!saw_git) {
                if (by_gitignore == IgnoreMatch::none && !node.gitignore.empty())
                    by_gitignore = node.gitignore.match(sub, name, is_dir);
                if (by_exclude == IgnoreMatch::none && !node.exclude.empty())
                    by_exclude = node.exclude.match(sub, name, is_dir);
                // The global file speaks of paths in the work tree, as the exclude file does.
                if (node.has_git && !global_.empty())
                    by_global = global_.match(sub, name, is_dir);
            }
            // Set only after the node was asked, since the folder that holds ".git" still
            // contributes its own rules.
            saw_git = saw_git || node.has_git;
        };
        for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it)
            consider(*it, rel.substr(it->offset));
        for (auto it = parents_.rbegin(); it != parents_.rend(); ++it) {
            // Saves joining the path for a folder with nothing to add. One with only a ".git"
            // still counts while none was seen, as it ends git's rules and brings in the global
            // file.
            if (it->ignore.empty() && (saw_git || (it->gitignore.empty() && it->exclude.empty() && !it->has_git)))
                continue;
            scratch_.assign(it->prefix).append(rel);
            consider(*it, scratch_);
        }
        for (IgnoreMatch m : {by_ignore, by_gitignore, by_exclude, by_global})
            if (m != IgnoreMatch::none)
                return m;
        return IgnoreMatch::none;
    }

    // Overrides settle the matter alone when they have a verdict; then come ignore files, file
    // types and hidden names. A keep from an ignore file spares a dot name from the last test, but
    // a file must still match a type.
    bool is_left_out(std::string_view rel, std::string_view name, bool is_dir)
    {
        if (settings_.overrides != nullptr && !settings_.overrides->empty()) {
            auto m = settings_.overrides->match(rel, name, is_dir);
            if (m == IgnoreMatch::ignore)
                return true;
            if (m == IgnoreMatch::keep)
                return false;
        }
        bool kept = false;
        if (settings_.use_ignore_files) {
            auto m = match_ignore_files(rel, name, is_dir);
            if (m == IgnoreMatch::ignore)
                return true;
            kept = m == IgnoreMatch::keep;
        }
        if (!is_dir && settings_.file_types != nullptr && !settings_.file_types->empty()) {
            bool typed = std::any_of(settings_.file_types->begin(), settings_.file_types->end(),
                                     [&](const GlobPattern& glob) { return glob.matches(name); });
            if (!typed)
                return true;
            kept = true;
        }
        return !kept && settings_.skip_hidden && !name.empty() && name.front() == '.';
    }

    // Takes ownership of `fd_value`: the stream closes it, or the failure branch does. The stream
    // stays open through the recursion because children are opened relative to it, so each level
    // holds a descriptor.
    void walk_dir(int fd_value, std::size_t depth)
    {
        DIR* dir = ::fdopendir(fd_value);
        if (dir == nullptr) {
            ::close(fd_value);
            return;
        }
        std::vector<DirEntry> entries;
        while (dirent* e = ::readdir(dir)) {
            std::string_view name(e->d_name);
            if (name == "." || name == "..")
                continue;
            entries.push_back(DirEntry{std::string(name), e->d_type});
        }
        if (settings_.sorted)
            std::sort(entries.begin(), entries.end(),
                      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
        const int dir_fd = ::dirfd(dir);

        const bool with_node = settings_.use_ignore_files;
        if (with_node) {
            // The names read_node looks up begin with a dot, so the others are left out. They are
            // sorted here because `entries` may still be in listing order.
            std::vector<std::string> names;
            for (const auto& e : entries)
                if (!e.name.empty() && e.name.front() == '.')
                    names.push_back(e.name);
            std::sort(names.begin(), names.end());
            IgnoreNode node = read_node(dir_fd, &names);
            // The buffer ends with this folder's "/" here: for "src/lib/" the offset is 8, and
            // "src/lib/a.c" is matched as "a.c".
            node.offset = path_.size() - root_length_;
            if (node.has_git)
                ++git_nodes_;
            nodes_.push_back(std::move(node));
        }

        for (const DirEntry& entry : entries) {
            // Leaves by break, not return, so that this level still pops its node and closes its
            // stream.
            if (stopped_)
                break;
            unsigned char type = entry.type;
            // Some file systems report no type. DT_FIFO then stands for all remaining kinds, which
            // become WalkKind::other.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
            }
            const bool every = settings_.every_kind;
            if (!every && type != DT_DIR && type != DT_REG)
                continue;
            const bool is_dir = type == DT_DIR;
            // With a limit of 1 the root's own folders, at depth 1, are not entered, though they
            // are still yielded when every kind is wanted.
            const bool at_limit = is_dir && settings_.max_depth && depth >= *settings_.max_depth;
            if (at_limit && !every)
                continue;
            // From here on the body must reach the resize back to this mark, or the next name
            // would be appended to this one.
            const std::size_t mark = path_.size();
            path_ += entry.name;
            std::string_view rel = std::string_view(path_).substr(root_length_);
            if (!is_left_out(rel, entry.name, is_dir)) {
                WalkStep step = WalkStep::go_on;
                if (is_dir) {
                    if (every)
                        step = visit_(WalkEntry{path_, rel, entry.name, WalkKind::folder});
                    if (step == WalkStep::go_on && !at_limit) {
                        // O_NOFOLLOW covers a folder replaced by a link after it was listed: the
                        // open fails and the entry is passed over.
                        int child = ::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                        if (child >= 0) {
                            // Growing the buffer may move it, so `rel` must not be used after
                            // this.
                            path_ += '/';
                            walk_dir(child, depth + 1);
                        }
                    }
                } else {
                    const WalkKind kind = type == DT_REG ? WalkKind::file : type == DT_LNK ? WalkKind::link : WalkKind::other;
                    step = visit_(WalkEntry{path_, rel, entry.name, kind});
                }
                if (step == WalkStep::stop)
                    stopped_ = true;
            }
            path_.resize(mark);
        }

        if (with_node) {
            // Each child call has popped its own node, so the last one is this folder's; the count
            // must drop while it is still there.
            if (nodes_.back().has_git)
                --git_nodes_;
            nodes_.pop_back();
        }
        ::closedir(dir);
    }
};

}  // namespace

std::optional<fs::path> global_excludes_file()
{
    auto home = env_value("HOME");
    auto xdg = env_value("XDG_CONFIG_HOME");
    std::optional<fs::path> config_dir;
    if (xdg)
        config_dir = fs::path(*xdg) / "git";
    else if (home)
        config_dir = fs::path(*home) / ".config" / "git";
    if (home)
        if (auto file = excludes_file_of(read_small_file(fs::path(*home) / ".gitconfig"), home))
            return file;
    if (config_dir) {
        if (auto file = excludes_file_of(read_small_file(*config_dir / "config"), home))
            return file;
        // Returned without a check that it exists; a missing file reads as empty text and gives no
        // rules.
        return *config_dir / "ignore";
    }
    return std::nullopt;
}

void walk_files(const fs::path& root, const WalkSettings& settings,
                const std::function<WalkStep(const WalkEntry&)>& visit)
{
    Walker walker(settings, visit);
    walker.run(root);
}

}  // namespace kavra::walk
