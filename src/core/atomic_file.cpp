#include "core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/file_descriptor.hpp"
#include "core/random_bytes.hpp"
#include "core/swept_targets.hpp"
#include "core/text.hpp"

namespace kavra {

namespace fs = std::filesystem;

namespace {

std::mutex installed_fault_mutex;
std::optional<AtomicWriteFault> installed_fault;

// The fault that applies to a write of `path`, copied so that a test may remove it meanwhile.
std::optional<AtomicWriteFault> fault_for(const fs::path& path, const AtomicWriteOptions& options)
{
    if (options.fault)
        return *options.fault;
    std::lock_guard held(installed_fault_mutex);
    if (installed_fault && (installed_fault->only_for.empty()
                           || installed_fault->only_for.lexically_normal() == path.lexically_normal()))
        return installed_fault;
    return std::nullopt;
}

// One failed step: its errno and what the detail names.
struct StepFailure {
    AtomicWriteStep step;
    int error_number;
};

const char* step_word(AtomicWriteStep step)
{
    switch (step) {
    case AtomicWriteStep::open:
        return "open";
    case AtomicWriteStep::write:
        return "write";
    case AtomicWriteStep::flush:
        return "fsync";
    case AtomicWriteStep::close:
        return "close";
    case AtomicWriteStep::rename:
        return "rename to";
    case AtomicWriteStep::flush_folder:
        return "fsync folder of";
    }
    return "write";
}

Error step_error(const StepFailure& failure, const fs::path& where)
{
    return Error(ErrorCode::io, system_text(failure.error_number),
                 std::string(step_word(failure.step)) + " " + where.string());
}

// The system would write to the path cut at a NUL: another file than the one named.
std::optional<Error> nul_in_target(const fs::path& path)
{
    if (!text::holds_nul(path.native()))
        return std::nullopt;
    return Error(ErrorCode::invalid_argument, "в пути не может быть нулевого символа", "open " + path.string());
}

// Whether the fault stops `step`; its errno then.
std::optional<int> faulted(const std::optional<AtomicWriteFault>& fault, AtomicWriteStep step)
{
    if (fault && fault->fail_at == step)
        return fault->error_number;
    return std::nullopt;
}

// Writes every byte, failing as a full disk would once the fault's byte count is reached.
// Returns 0 or the errno of the failure.
int write_fully(int fd, std::string_view bytes, const std::optional<AtomicWriteFault>& fault)
{
    if (auto e = faulted(fault, AtomicWriteStep::write))
        return *e;
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t chunk = bytes.size() - done;
        if (fault && fault->fail_after_bytes) {
            if (done >= *fault->fail_after_bytes)
                return ENOSPC;
            chunk = std::min(chunk, *fault->fail_after_bytes - done);
        }
        ssize_t n = ::write(fd, bytes.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Flushes a folder's entries so that a finished rename survives a power loss.
int flush_folder(const fs::path& folder)
{
    const char* name = folder.empty() ? "." : folder.c_str();
    FileDescriptor fd(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    if (::fsync(fd.get()) != 0)
        return errno;
    return 0;
}

// 16 hex digits from the system's random source: no two writers (threads or processes) pick
// the same temporary name but by chance, and the O_EXCL open catches that chance.
std::string random_hex()
{
    std::array<unsigned char, 8> bytes{};
    if (!fill_random(bytes.data(), bytes.size())) {
        // No random source: the process id and a counter still keep writers apart, and the
        // O_EXCL open refuses the rest.
        static std::atomic<unsigned long long> counter{0};
        unsigned long long mix = (static_cast<unsigned long long>(::getpid()) << 32) ^ ++counter;
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(mix);
            mix >>= 8;
        }
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

constexpr std::size_t temp_hex_digits = 16;

// What every temporary name of `target` starts with: "." and the file name, shortened so the
// temporary name stays within the file system's 255 bytes, and ".".
std::string temp_prefix(const fs::path& target)
{
    std::string name = target.filename().string();
    if (name.size() > 200)
        name.resize(200);
    return "." + name + ".";
}

// The temporary name for try `attempt`: the fault's names first, then random ones.
std::string temp_name(const fs::path& target, std::size_t attempt, const std::optional<AtomicWriteFault>& fault)
{
    if (fault && attempt < fault->temp_names.size())
        return fault->temp_names[attempt];
    return temp_prefix(target) + random_hex() + ".tmp";
}

// Whether `name` is exactly one of the writer's temporary names for the file `prefix` is of.
bool is_temp_name(std::string_view name, std::string_view prefix)
{
    constexpr std::string_view suffix = ".tmp";
    if (name.size() != prefix.size() + temp_hex_digits + suffix.size() || !name.starts_with(prefix)
        || !name.ends_with(suffix))
        return false;
    const std::string_view digits = name.substr(prefix.size(), temp_hex_digits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The targets already swept in this process, the most recently written last. Only a cache: a
// session of days writes a file for every chat and every file the agent touches, so it keeps the
// `swept_targets_max` latest, and a target that dropped out is swept once more at its next
// write, which costs one listing of its folder.
class SweptTargets {
public:
    // True the first time `target` is met since it was last held here; it is held from now on.
    bool first_sweep(const std::string& target)
    {
        std::lock_guard held(mutex_);
        if (auto found = where_.find(target); found != where_.end()) {
            order_.splice(order_.end(), order_, found->second);
            return false;
        }
        order_.push_back(target);
        where_.emplace(target, std::prev(order_.end()));
        if (order_.size() > swept_targets_max) {
            where_.erase(order_.front());
            order_.pop_front();
        }
        return true;
    }

    std::size_t size() const
    {
        std::lock_guard held(mutex_);
        return order_.size();
    }

private:
    mutable std::mutex mutex_;
    std::list<std::string> order_;
    std::unordered_map<std::string, std::list<std::string>::iterator> where_;
};

SweptTargets& swept_targets()
{
    static SweptTargets targets;
    return targets;
}

// Removes the temporary files a write of `target` left behind when its process was killed
// before the rename. Only regular files of ours with exactly the writer's name for this target
// go, and only once they are older than any live write can be (the longest, a download, adds a
// piece far more often), so a write running beside this one keeps its file. Once per target while
// the process remembers it as swept: what a killed process left is met at the first write after
// it, and later writes pay nothing. Failures are passed over: the write itself has succeeded.
void sweep_stale_temporaries(const fs::path& target)
{
    if (!swept_targets().first_sweep(target.lexically_normal().string()))
        return;
    const fs::path folder = target.parent_path();
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return;
    const std::string prefix = temp_prefix(target);
    const auto stale_before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()
                                                                   - stale_temporary_age);
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temp_name(entry->d_name, prefix))
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_mtime < stale_before)
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

constexpr std::size_t temp_name_attempts = 64;

// Creates the temporary file beside `target`, never following or reusing an entry of that name.
StepFailure create_temporary(const fs::path& target, FileAccess access, const std::optional<AtomicWriteFault>& fault,
                             int& fd_out, fs::path& temp_out)
{
    const fs::path folder = target.parent_path();
    if (auto e = faulted(fault, AtomicWriteStep::open))
        return {AtomicWriteStep::open, *e};
    // 0666 narrowed by the umask, as a newly created file would get; secrets never readable.
    const mode_t mode = access == FileAccess::owner_only ? 0600 : access == FileAccess::program ? 0700 : 0666;
    for (std::size_t attempt = 0; attempt < temp_name_attempts; ++attempt) {
        temp_out = folder / temp_name(target, attempt, fault);
        fd_out = ::open(temp_out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_out >= 0 && access == FileAccess::program && ::fchmod(fd_out, 0755) != 0) {
            const int e = errno;
            ::close(fd_out);
            fd_out = -1;
            ::unlink(temp_out.c_str());
            return {AtomicWriteStep::open, e};
        }
        if (fd_out >= 0)
            return {AtomicWriteStep::open, 0};
        if (errno != EEXIST)
            return {AtomicWriteStep::open, errno};
    }
    return {AtomicWriteStep::open, EEXIST};
}

// Several names share the file: a rename would detach this one from the others, so the
// content is replaced in place.
Result<void> write_in_place(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options,
                            const std::optional<AtomicWriteFault>& fault)
{
    FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return step_error({AtomicWriteStep::open, errno}, target);
    if (int e = write_fully(fd.get(), bytes, fault))
        return step_error({AtomicWriteStep::write, e}, target);
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
        return step_error({AtomicWriteStep::write, errno}, target);
    if (options.durability == Durability::synced && ::fsync(fd.get()) != 0)
        return step_error({AtomicWriteStep::flush, errno}, target);
    if (int e = fd.close())
        return step_error({AtomicWriteStep::close, e}, target);
    return {};
}

// Writes the temporary file whole and closed. Returns the failed step, error_number 0 when none.
StepFailure fill_temporary(int raw_fd, std::string_view bytes, const AtomicWriteOptions& options,
                           const struct stat* old, const std::optional<AtomicWriteFault>& fault)
{
    FileDescriptor fd(raw_fd);
    if (old) {
        ::fchmod(fd.get(), old->st_mode & 07777);
        // Keeping the owner works only where we may; a failure is no reason to refuse, but
        // then the set-id bits must not stay on a file of another owner.
        if (::fchown(fd.get(), old->st_uid, old->st_gid) != 0)
            ::fchmod(fd.get(), old->st_mode & 0777);
    }
    if (int e = write_fully(fd.get(), bytes, fault))
        return {AtomicWriteStep::write, e};
    // fsync before the rename: otherwise a crash can leave the real name pointing at empty or
    // partial data.
    if (options.durability == Durability::synced) {
        if (auto e = faulted(fault, AtomicWriteStep::flush))
            return {AtomicWriteStep::flush, *e};
        if (::fsync(fd.get()) != 0)
            return {AtomicWriteStep::flush, errno};
    }
    if (int e = fd.close())
        return {AtomicWriteStep::close, e};
    return {AtomicWriteStep::close, 0};
}

}  // namespace

std::size_t swept_target_count()
{
    return swept_targets().size();
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options)
{
    if (auto refused = nul_in_target(path))
        return std::move(*refused);
    if (!path.has_filename())
        return step_error({AtomicWriteStep::open, EISDIR}, path);
    const std::optional<AtomicWriteFault> fault = fault_for(path, options);

    fs::path target = path;
    struct stat old {};
    bool keep_old = false;
    if (options.existing == ExistingTarget::keep) {
        // Write through a link to the file it names, so the link itself stays.
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(path, ec))) {
            auto real = fs::weakly_canonical(path, ec);
            if (!ec)
                target = real;
        }
        if (::stat(target.c_str(), &old) == 0) {
            if (S_ISDIR(old.st_mode))
                return step_error({AtomicWriteStep::open, EISDIR}, target);
            // A device or FIFO in the file's place: renaming over it would replace the node,
            // and writing into it could block for good.
            if (!S_ISREG(old.st_mode))
                return step_error({AtomicWriteStep::open, EINVAL}, target);
            if (old.st_nlink > 1)
                return write_in_place(target, bytes, options, fault);
            keep_old = true;
        }
    }

    int fd = -1;
    fs::path temp;
    StepFailure opened = create_temporary(target, options.access, fault, fd, temp);
    if (opened.error_number != 0)
        return step_error(opened, temp.empty() ? target : temp);

    StepFailure filled = fill_temporary(fd, bytes, options, keep_old ? &old : nullptr, fault);
    if (filled.error_number != 0) {
        ::unlink(temp.c_str());
        return step_error(filled, temp);
    }
    std::optional<int> rename_fault = faulted(fault, AtomicWriteStep::rename);
    if (rename_fault || ::rename(temp.c_str(), target.c_str()) != 0) {
        int e = rename_fault ? *rename_fault : errno;
        ::unlink(temp.c_str());
        return step_error({AtomicWriteStep::rename, e}, target);
    }
    sweep_stale_temporaries(target);
    // A user's folder may lie on a file system that cannot flush folders; the content is in
    // place by now, so only the stores' own folders report it.
    if (options.durability == Durability::synced && options.existing == ExistingTarget::replace) {
        std::optional<int> e = faulted(fault, AtomicWriteStep::flush_folder);
        if (!e) {
            if (int flushed = flush_folder(target.parent_path()))
                e = flushed;
        }
        if (e)
            return step_error({AtomicWriteStep::flush_folder, *e}, target);
    }
    return {};
}

Result<AtomicFileWriter> AtomicFileWriter::create(const fs::path& path, const AtomicWriteOptions& options)
{
    if (auto refused = nul_in_target(path))
        return std::move(*refused);
    if (!path.has_filename())
        return step_error({AtomicWriteStep::open, EISDIR}, path);
    AtomicFileWriter writer;
    writer.target_ = path;
    writer.options_ = options;
    writer.options_.fault = nullptr;
    writer.fault_ = fault_for(path, options);
    StepFailure opened = create_temporary(path, options.access, writer.fault_, writer.fd_, writer.temp_);
    if (opened.error_number != 0) {
        const fs::path where = writer.temp_.empty() ? path : writer.temp_;
        writer.temp_.clear();
        return step_error(opened, where);
    }
    return writer;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_))
    , temp_(std::exchange(other.temp_, {}))
    , fd_(std::exchange(other.fd_, -1))
    , written_bytes_(other.written_bytes_)
    , options_(other.options_)
    , fault_(std::move(other.fault_))
{
}

AtomicFileWriter::~AtomicFileWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

Result<void> AtomicFileWriter::append(std::string_view bytes)
{
    // The fault's byte count runs over the whole file, not over one piece.
    std::optional<AtomicWriteFault> fault = fault_;
    if (fault && fault->fail_after_bytes)
        *fault->fail_after_bytes -= std::min(*fault->fail_after_bytes, written_bytes_);
    if (int e = write_fully(fd_, bytes, fault))
        return step_error({AtomicWriteStep::write, e}, temp_);
    written_bytes_ += bytes.size();
    return {};
}

Result<void> AtomicFileWriter::commit()
{
    if (options_.durability == Durability::synced) {
        std::optional<int> e = faulted(fault_, AtomicWriteStep::flush);
        if (!e && ::fsync(fd_) != 0)
            e = errno;
        if (e)
            return step_error({AtomicWriteStep::flush, *e}, temp_);
    }
    if (::close(std::exchange(fd_, -1)) != 0)
        return step_error({AtomicWriteStep::close, errno}, temp_);
    std::optional<int> rename_fault = faulted(fault_, AtomicWriteStep::rename);
    if (rename_fault || ::rename(temp_.c_str(), target_.c_str()) != 0)
        return step_error({AtomicWriteStep::rename, rename_fault ? *rename_fault : errno}, target_);
    temp_.clear();
    sweep_stale_temporaries(target_);
    if (options_.durability == Durability::synced) {
        std::optional<int> e = faulted(fault_, AtomicWriteStep::flush_folder);
        if (!e) {
            if (int flushed = flush_folder(target_.parent_path()))
                e = flushed;
        }
        if (e)
            return step_error({AtomicWriteStep::flush_folder, *e}, target_);
    }
    return {};
}

ScopedAtomicWriteFault::ScopedAtomicWriteFault(AtomicWriteFault fault)
{
    std::lock_guard held(installed_fault_mutex);
    installed_fault = std::move(fault);
}

ScopedAtomicWriteFault::~ScopedAtomicWriteFault()
{
    std::lock_guard held(installed_fault_mutex);
    installed_fault.reset();
}

}  // namespace kavra
