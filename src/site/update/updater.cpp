/*
 * Downloads an update package into a staged file in the home folder, verifies it and copies it
 * over the program. Bytes go from the HTTP exchange through pooled writes into a StagedFile, which
 * is kept or discarded once the transfer ends; after that only its path is passed on, and each
 * check opens and maps the file afresh. Installing checks again on its own mapping, so it does not
 * lean on an earlier check. The coroutines push disk work and hashing to blocking jobs. The run
 * mark inside a staged name lets the sweep tell leftovers from this run's downloads.
 */
#include "site/update/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "host/app.hpp"
#include "host/app_config.hpp"
#include "core/file_descriptor.hpp"
#include "core/home.hpp"
#include "core/http/client.hpp"
#include "core/random_bytes.hpp"
#include "core/runtime.hpp"
#include "core/test_switches.hpp"
#include "core/url.hpp"
#include "core/within_limit.hpp"
#include "site/api.hpp"
#include "site/file_request.hpp"
#include "site/pooled_file_writes.hpp"
#include "site/update/minisign.hpp"
#include "site/update/program_file.hpp"
#include "updater_key.hpp"

namespace kavra::site::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The program is one executable of a few hundred megabytes; a package far larger is not one.
constexpr std::uint64_t package_cap_bytes = std::uint64_t(2) << 30;

// StagedFile::create builds names from this pair and staged_run recognises them by it; after a
// change to either, the sweep no longer sees packages left under the old names.
constexpr std::string_view staged_prefix = ".update-";
constexpr std::string_view staged_suffix = ".package";

// Fills the digits from last to first, dropping four bits each time, so small values get leading
// zeros: hex_of(26, 8) gives "0000001a". `digits` must not exceed 16, the size of the buffer; bits
// above the requested digits are lost.
std::string hex_of(std::uint64_t value, int digits)
{
    std::array<char, 16> text{};
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = "0123456789abcdef"[value & 0xf];
    return std::string(text.data(), static_cast<std::size_t>(digits));
}

// Eight hex digits that name this run's staged packages, so the sweep at start-up never takes
// a package this run is staging.
const std::string& run_mark()
{
    // Initialised once, on first use, even with several threads, so names and sweep share one mark
    // for the life of the process.
    static const std::string mark = [] {
        std::uint32_t random = 0;
        // The process id is the fallback when no random bytes are to be had. If an earlier run had
        // the same id, O_EXCL in StagedFile::create passes over the names it left.
        if (!fill_random(reinterpret_cast<unsigned char*>(&random), sizeof random))
            random = static_cast<std::uint32_t>(::getpid());
        return hex_of(random, 8);
    }();
    return mark;
}

// Whether `name` is a staged package's, and of which run.
std::optional<std::string_view> staged_run(std::string_view name)
{
    if (!name.starts_with(staged_prefix) || !name.ends_with(staged_suffix))
        return std::nullopt;
    // Prefix and suffix cannot overlap in a name that passed both tests, so the subtraction does
    // not wrap. ".update-0000001a-00000003.package" leaves "0000001a-00000003", 17 characters, and
    // yields the run "0000001a". The result is a view into `name`, which must outlive it.
    std::string_view middle = name.substr(staged_prefix.size(), name.size() - staged_prefix.size() - staged_suffix.size());
    // <run: 8 hex>-<n: 8 hex>
    if (middle.size() != 17 || middle[8] != '-')
        return std::nullopt;
    for (std::size_t i = 0; i < middle.size(); ++i) {
        const char c = middle[i];
        // Capitals are refused because hex_of writes lower-case digits only.
        if (i != 8 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return middle.substr(0, 8);
}

Error staging_error(int error_number)
{
    return Error(ErrorCode::io, "не удалось сохранить пакет обновления: " + system_text(error_number));
}

// A package being staged: a new file of this run in the home folder, written by blocking jobs
// one at a time; removed unless the download succeeded.
class StagedFile {
public:
    static Result<std::shared_ptr<StagedFile>> create(const fs::path& home)
    {
        // Shared by all downloads of the process; being atomic, it gives concurrent calls
        // different numbers.
        static std::atomic<std::uint32_t> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = std::string(staged_prefix) + run_mark() + "-" + hex_of(counter++, 8)
                                     + std::string(staged_suffix);
            const fs::path path = home / name;
            // O_EXCL makes a name that exists, even as a symbolic link, an error instead of a file
            // to write into.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                return std::make_shared<StagedFile>(path, FileDescriptor(fd));
            // Only a taken name is worth another number; other errors end the attempts at once.
            if (errno != EEXIST)
                return staging_error(errno);
        }
        return staging_error(EEXIST);
    }

    StagedFile(fs::path path, FileDescriptor fd)
        : path_(std::move(path))
        , fd_(std::move(fd))
    {
    }

    const fs::path& path() const { return path_; }

    // Loops because write may take less than it was given: of 65536 bytes with 4096 written, 61440
    // remain for the next turn. After an error the file holds a partial package, which
    // fetch_package then discards.
    Result<void> append(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return staging_error(errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }

    // Closes the file and keeps it. The package is read back for its signature check, and a
    // crash loses nothing that matters: the next start sweeps it. So no fsync.
    Result<void> keep()
    {
        // A write error that the system held back can surface at close, so a failed close counts
        // as a failed save. `kept_` is still false here, which lets discard remove the file.
        if (const int failed = fd_.close(); failed != 0) {
            discard();
            return staging_error(failed);
        }
        kept_ = true;
        return {};
    }

    // Closes and removes the file unless it was kept.
    void discard()
    {
        if (kept_)
            return;
        fd_.close();
        remove_staged_package(path_);
    }

private:
    fs::path path_;
    FileDescriptor fd_;
    bool kept_ = false;
};

// A staged package mapped read-only for its checks and the copy over the program.
class MappedPackage {
public:
    static Result<std::unique_ptr<MappedPackage>> open(const fs::path& path)
    {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.is_open())
            return Error(ErrorCode::io, "пакет обновления не читается: " + system_text(errno));
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0)
            return Error(ErrorCode::io, "пакет обновления не читается: " + system_text(errno));
        if (!S_ISREG(info.st_mode))
            return Error(ErrorCode::io, "пакет обновления не читается: это не файл");
        const auto size = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of zero, so an empty file becomes a null pointer with size 0:
        // bytes() is then an empty view for the checks to judge, and the destructor has nothing to
        // unmap.
        if (size == 0)
            return std::make_unique<MappedPackage>(nullptr, 0);
        // The mapping stays valid after the descriptor closes at the end of this function.
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (mapped == MAP_FAILED)
            return Error(ErrorCode::io, "пакет обновления не читается: " + system_text(errno));
        return std::make_unique<MappedPackage>(mapped, size);
    }

    MappedPackage(void* data, std::size_t size)
        : data_(data)
        , size_(size)
    {
    }
    ~MappedPackage()
    {
        if (data_)
            ::munmap(data_, size_);
    }
    // A copy would unmap the same pages twice.
    MappedPackage(const MappedPackage&) = delete;
    MappedPackage& operator=(const MappedPackage&) = delete;

    // The view is valid only while this object lives.
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_;
    std::size_t size_;
};

// None when the header is absent or is not wholly a decimal number that fits 64 bits: "12a" and an
// empty value both give none. The result only feeds the progress callback; the size cap counts
// received bytes instead.
std::optional<std::uint64_t> content_length(const http::ResponseHead& head)
{
    const std::string* value = head.find("Content-Length");
    if (!value)
        return std::nullopt;
    std::uint64_t length = 0;
    const char* end = value->data() + value->size();
    auto [at, failed] = std::from_chars(value->data(), end, length);
    if (failed != std::errc() || at != end)
        return std::nullopt;
    return length;
}

asio::awaitable<Result<void>> read_package(host::App& app, const http::HttpClient& client, http::RedirectRequest request,
                                           std::shared_ptr<StagedFile> staged, PackageProgress progress)
{
    auto requesting = request_file(client, std::move(request));
    auto answered = co_await std::move(requesting);
    if (!answered)
        co_return std::move(answered).error();
    http::Exchange& body = answered->body;
    const long status = answered->head.status;
    if (status < 200 || status > 299) {
        body.cancel();
        co_return Error("пакет обновления не скачался: ошибка " + std::to_string(status));
    }
    const std::optional<std::uint64_t> total = content_length(answered->head);
    // The lambda holds its own share of the staged file, so the object lives at least as long as
    // the writer.
    PooledFileWrites file(app.runtime(), [staged](std::string_view batch) { return staged->append(batch); });
    std::uint64_t received = 0;
    for (bool ended = false; !ended;) {
        auto reading = body.next_batch();
        std::vector<http::BodyEvent> batch = co_await std::move(reading);
        for (http::BodyEvent& event : batch) {
            if (auto* chunk = std::get_if<std::string>(&event)) {
                // Checked before the chunk is written and against what really arrived, whatever
                // length was announced. A package of exactly 2147483648 bytes still passes; one
                // byte more does not.
                if (received + chunk->size() > package_cap_bytes) {
                    body.cancel();
                    co_return Error("пакет обновления не скачался: он больше 2 ГБ");
                }
                received += chunk->size();
                auto appending = file.append(*chunk);
                auto appended = co_await std::move(appending);
                if (!appended)
                    co_return appended;
                // An empty function, the default argument of fetch_package, means nobody is
                // watching.
                if (progress)
                    progress(chunk->size(), total);
            } else if (auto* failure = std::get_if<http::Failure>(&event)) {
                co_return body_failure(*failure);
            } else {
                // An event that is neither bytes nor a failure ends the body; the flag stops the
                // outer loop, the break the inner one.
                ended = true;
                break;
            }
        }
    }
    // The flush's result is the result of the whole download, so an error reported only here still
    // fails it.
    auto flushing = file.flush();
    co_return co_await std::move(flushing);
}

}  // namespace

std::string updater_key()
{
    // The variable counts only with test switches on, and an empty one counts as unset.
    // self_update_built_in makes the same test, so the two must change together.
    if (test_switches_on()) {
        if (const char* key = std::getenv("KAVRA_UPDATER_PUBKEY"); key && *key)
            return key;
    }
    return std::string(host::updater_public_key);
}

bool self_update_built_in()
{
    if (test_switches_on()) {
        if (const char* key = std::getenv("KAVRA_UPDATER_PUBKEY"); key && *key)
            return true;
    }
#ifdef KAVRA_UPDATER_KEY
    return true;
#else
    return false;
#endif
}

asio::awaitable<Result<fs::path>> fetch_package(host::App& app, const Release& release, PackageProgress progress)
{
    auto api = app.try_state<Api>();
    if (!api)
        co_return Error(ErrorCode::failed, "нет связи с сайтом");
    auto home = app.try_state<KavraHome>();
    if (!home)
        co_return Error(ErrorCode::failed, "папка программы не найдена");
    auto url = Url::parse(release.package_url);
    if (!url)
        co_return Error("ссылка на пакет обновления не по https");
    http::RedirectRequest request{.method = "GET", .url = std::move(*url), .headers = {}, .body = std::nullopt};

    // The job owns a copy of the folder's path and creates the folder first, since the staged file
    // cannot be opened without it.
    std::function<Result<std::shared_ptr<StagedFile>>()> creating = [dir = home->dir]() -> Result<std::shared_ptr<StagedFile>> {
        if (auto made = create_home_dir(dir); !made)
            return Error(ErrorCode::io, "не удалось сохранить пакет обновления: " + made.error().message);
        return StagedFile::create(dir);
    };
    auto making = run_blocking_result(app.runtime(), creating);
    auto staged = co_await std::move(making);
    if (!staged)
        co_return std::move(staged).error();
    std::shared_ptr<StagedFile> file = std::move(*staged);

    auto reading = read_package(app, *api->client(), std::move(request), file, std::move(progress));
    auto limited = within_limit(std::move(reading), app.timing().update_download_limit);
    auto read = co_await std::move(limited);
    // An empty outer result means the time limit ran out. Folding it into the same Result lets one
    // clean-up below serve timeouts, network errors and disk errors.
    Result<void> downloaded = read ? std::move(*read) : Result<void>(Error(ErrorCode::timed_out, "сайт не ответил вовремя"));
    // Has to run on both outcomes: StagedFile has no destructor that deletes the file, so without
    // keep or discard it would stay until a later start sweeps it.
    std::function<Result<void>()> closing = [file, ok = bool(downloaded)]() -> Result<void> {
        if (ok)
            return file->keep();
        file->discard();
        return {};
    };
    auto finishing = run_blocking_result(app.runtime(), closing);
    auto closed = co_await std::move(finishing);
    // The download's own error goes first. `closed` can carry one from the job only when keep
    // failed, as the discard branch reports success.
    if (!downloaded)
        co_return std::move(downloaded).error();
    if (!closed)
        co_return std::move(closed).error();
    co_return file->path();
}

// `release` is a reference that the verify job reads from a pool thread, so the caller must keep
// it alive until this coroutine finishes.
asio::awaitable<Result<fs::path>> download_package(host::App& app, const Release& release)
{
    auto fetching = fetch_package(app, release);
    Result<fs::path> package = co_await std::move(fetching);
    if (!package)
        co_return package;
    // Hashing a large package takes a while: not on the runtime's threads.
    std::function<Result<void>()> verify = [&release, path = *package]() -> Result<void> {
        auto verified = verify_package_file(release, path);
        if (!verified)
            remove_staged_package(path);
        return verified;
    };
    auto verifying = run_blocking_result(app.runtime(), verify);
    auto verified = co_await std::move(verifying);
    if (!verified)
        co_return std::move(verified).error();
    co_return package;
}

Result<void> verify_package(const Release& release, std::string_view package)
{
    // The signature goes first, so the program check only looks at bytes whose signature matched.
    if (auto verified = verify_minisign(updater_key(), release.signature, package, release.version); !verified)
        return verified;
    return check_program_for_this_machine(package);
}

Result<void> verify_package_file(const Release& release, const fs::path& package)
{
    auto mapped = MappedPackage::open(package);
    if (!mapped)
        return std::move(mapped).error();
    return verify_package(release, (*mapped)->bytes());
}

Result<void> install_package(const fs::path& program, const Release& release, const fs::path& package)
{
    // One mapping for the check and the copy: what was checked is what is installed.
    auto mapped = MappedPackage::open(package);
    if (!mapped)
        return std::move(mapped).error();
    if (auto verified = verify_package(release, (*mapped)->bytes()); !verified)
        return verified;
    // The view points into `mapped`, which must live until the copy is done. The staged file is
    // left in place; removing it is up to the caller or a later sweep.
    return replace_program(program, (*mapped)->bytes());
}

void remove_staged_package(const fs::path& package)
{
    std::error_code ignored;
    fs::remove(package, ignored);
}

void sweep_staged_packages(const fs::path& home)
{
    std::error_code failed;
    fs::directory_iterator entries(home, failed);
    if (failed)
        return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const auto run = staged_run(name);
        // Skips names that do not have the staged form, as well as packages this run may still be
        // writing or installing.
        if (!run || *run == run_mark())
            continue;
        std::error_code ignored;
        // symlink_status does not follow links, so a link or a folder with a matching name stays.
        // If the status cannot be read, the type is not regular and the entry stays too.
        if (entry.symlink_status(ignored).type() == fs::file_type::regular)
            fs::remove(entry.path(), ignored);
    }
}

}  // namespace kavra::site::update
