#include "docs/pdf_text.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "core/child_process.hpp"
#include "core/shared_library.hpp"
#include "core/test_switches.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

namespace kavra::docs {

// GCC says so with __SANITIZE_ADDRESS__, Clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool built_with_address_sanitizer = true;
#elif defined(__has_feature)
constexpr bool built_with_address_sanitizer = __has_feature(address_sanitizer);
#else
constexpr bool built_with_address_sanitizer = false;
#endif

const std::string_view pdf_fault_text = "PDF не разобрался";

namespace {

// Exit codes of the extractor mode.
constexpr int pdf_exit_text = 0;
constexpr int pdf_exit_refused = 3;  // poppler refused the file; the reason is on stderr
constexpr int pdf_exit_broken = 4;   // something threw inside the extractor

// stderr kept of the child: room for our one line of reason.
constexpr std::size_t pdf_reason_keep_bytes = 4096;
constexpr std::size_t pdf_pipe_chunk_bytes = 65536;

// --- the child ---

void quiet_poppler(const std::string&, void*)
{
    // poppler's own diagnostics are English noise for the parent; the reason goes out once,
    // in our words.
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

std::string read_standard_input()
{
    std::string bytes;
    std::vector<char> chunk(pdf_pipe_chunk_bytes);
    for (;;) {
        const ssize_t got = ::read(0, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return bytes;
}

// The faults a test build can ask the extractor to commit, to prove that each one is contained.
void commit_test_fault()
{
    if (!test_switches_on())
        return;
    const char* fault = std::getenv("KAVRA_PDF_EXTRACTOR_FAULT");
    if (!fault)
        return;
    const std::string_view which = fault;
    if (which == "abort")
        std::abort();
    if (which == "loop") {
        volatile std::uint64_t spin = 0;
        for (;;)
            spin = spin + 1;
    }
    if (which == "allocate") {
        std::vector<std::unique_ptr<char[]>> held;
        for (;;) {
            constexpr std::size_t block = 16 << 20;
            held.emplace_back(new char[block]);
            std::memset(held.back().get(), 1, block);
        }
    }
}

// poppler-cpp, opened by the extractor child alone: the program itself never maps it (nor the
// NSS, TIFF and JPEG 2000 libraries it pulls in), so no start pays for loading them. Its C++
// entry points are taken by their mangled names; only the layout types of its headers are
// used here, and every out-of-line member (the destructors included) is called through this
// table.
struct Poppler {
    using DebugFunction = void (*)(const std::string&, void*);
    void (*set_debug_error_function)(DebugFunction, void*);
    poppler::document* (*load_from_raw_data)(const char*, int, const std::string&, const std::string&);
    bool (*is_locked)(const poppler::document*);
    int (*pages)(const poppler::document*);
    poppler::page* (*create_page)(const poppler::document*, int);
    void (*destroy_document)(poppler::document*);
    poppler::ustring (*page_text)(const poppler::page*, const poppler::rectf&, poppler::page::text_layout_enum);
    void (*destroy_page)(poppler::page*);
    poppler::byte_array (*to_utf8)(const poppler::ustring*);
    void (*destroy_ustring)(poppler::ustring*);

    static Result<Poppler> load()
    {
        auto library = SharedLibrary::open("libpoppler-cpp.so.0", "libpoppler-cpp0v5");
        if (!library)
            return std::move(library).error();
        Poppler api{};
        std::optional<Error> failed;
        library->take(api.set_debug_error_function,
                      "_ZN7poppler24set_debug_error_functionEPFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPvES8_", failed);
        library->take(api.load_from_raw_data,
                      "_ZN7poppler8document18load_from_raw_dataEPKciRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESA_", failed);
        library->take(api.is_locked, "_ZNK7poppler8document9is_lockedEv", failed);
        library->take(api.pages, "_ZNK7poppler8document5pagesEv", failed);
        library->take(api.create_page, "_ZNK7poppler8document11create_pageEi", failed);
        library->take(api.destroy_document, "_ZN7poppler8documentD1Ev", failed);
        library->take(api.page_text, "_ZNK7poppler4page4textERKNS_9rectangleIdEENS0_16text_layout_enumE", failed);
        library->take(api.destroy_page, "_ZN7poppler4pageD1Ev", failed);
        library->take(api.to_utf8, "_ZNK7poppler7ustring7to_utf8Ev", failed);
        library->take(api.destroy_ustring, "_ZN7poppler7ustringD1Ev", failed);
        if (failed)
            return std::move(*failed);
        return api;
    }
};

// An object that poppler allocated with `new`: its destructor comes from the library, its
// memory goes back to the global allocator that gave it.
template <class Object>
struct PopplerOwned {
    Object* object = nullptr;
    void (*destroy)(Object*) = nullptr;
    PopplerOwned(Object* made, void (*destroyer)(Object*))
        : object(made)
        , destroy(destroyer)
    {
    }
    PopplerOwned(const PopplerOwned&) = delete;
    PopplerOwned& operator=(const PopplerOwned&) = delete;
    ~PopplerOwned()
    {
        if (object) {
            destroy(object);
            ::operator delete(static_cast<void*>(object));
        }
    }
};

// The text of one page as UTF-8. The page's text arrives in poppler's own string type, which
// is built in place here and destroyed through the library.
poppler::byte_array page_utf8(const Poppler& api, const poppler::page* page)
{
    alignas(poppler::ustring) unsigned char storage[sizeof(poppler::ustring)];
    auto* text = ::new (static_cast<void*>(storage))
        poppler::ustring(api.page_text(page, poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    struct Destroy {
        const Poppler& api;
        poppler::ustring* text;
        ~Destroy() { api.destroy_ustring(text); }
    } destroy{api, text};
    return api.to_utf8(text);
}

int extract_to_standard_output()
{
    auto api = Poppler::load();
    if (!api) {
        write_all(2, api.error().message);
        return pdf_exit_refused;
    }
    api->set_debug_error_function(&quiet_poppler, nullptr);
    const std::string bytes = read_standard_input();
    commit_test_fault();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        write_all(2, "файл повреждён");
        return pdf_exit_refused;
    }
    PopplerOwned<poppler::document> document(
        api->load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()), std::string(), std::string()),
        api->destroy_document);
    if (!document.object) {
        write_all(2, "файл повреждён");
        return pdf_exit_refused;
    }
    if (api->is_locked(document.object)) {
        write_all(2, "документ защищён паролем");
        return pdf_exit_refused;
    }
    const int pages = api->pages(document.object);
    for (int index = 0; index < pages; ++index) {
        PopplerOwned<poppler::page> page(api->create_page(document.object, index), api->destroy_page);
        if (!page.object)
            continue;
        const poppler::byte_array text = page_utf8(*api, page.object);
        if (!write_all(1, std::string_view(text.data(), text.size())) || !write_all(1, "\n"))
            return pdf_exit_broken;
    }
    return pdf_exit_text;
}

// --- the parent ---

void set_nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int value)
        : fd(value)
    {
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// The child's resident size in bytes, or 0 when it cannot be read.
std::uint64_t resident_bytes(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/statm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0)
        return 0;
    buffer[got] = '\0';
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::sscanf(buffer, "%llu %llu", &size, &resident) != 2)
        return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Reads what a pipe has now; false at its end (or on a failure, which ends it as well).
bool drain(int fd, std::string& into, std::size_t keep_bytes, bool& over)
{
    char chunk[pdf_pipe_chunk_bytes];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            const std::size_t room = keep_bytes > into.size() ? keep_bytes - into.size() : 0;
            if (static_cast<std::size_t>(got) > room)
                over = true;
            into.append(chunk, std::min(room, static_cast<std::size_t>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

Error pdf_fault(std::string why)
{
    return Error(ErrorCode::failed, std::string(pdf_fault_text), std::move(why));
}

}  // namespace

PdfExtractor pdf_extractor(const Timing& timing)
{
    PdfExtractor extractor;
    extractor.program = "/proc/self/exe";
    if (test_switches_on())
        if (const char* program = std::getenv("KAVRA_PDF_EXTRACTOR"); program && *program)
            extractor.program = program;
    extractor.cpu_limit = timing.pdf_cpu_limit;
    extractor.wall_limit = timing.pdf_wall_limit;
    extractor.watch_interval = timing.pdf_watch_interval;
    return extractor;
}

Result<std::string> pdf_text(std::string_view bytes, const PdfExtractor& extractor)
{
    process::ProcessSpec spec;
    spec.program = extractor.program.string();
    spec.args = {std::string(pdf_text_mode_argument)};
    spec.input = process::Input::pipe;
    spec.limits.cpu_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(extractor.cpu_limit.count(), 1));
    // AddressSanitizer reserves terabytes of address space at start: there only the resident
    // size is watched.
    if (!built_with_address_sanitizer)
        spec.limits.address_space_bytes = extractor.memory_cap_bytes;
    auto started = process::ChildProcess::start(spec);
    if (!started)
        return pdf_fault("start: " + started.error().message);
    // Dropping the child kills its tree and has it reaped off this thread: every early return
    // below leaves nothing running.
    std::unique_ptr<process::ChildProcess> child = std::move(*started);
    OwnedFd input(child->release_stdin());
    OwnedFd output(child->release_stdout());
    OwnedFd errors(child->release_stderr());
    OwnedFd exited(child->release_pidfd());
    set_nonblocking(input.fd);
    set_nonblocking(output.fd);
    set_nonblocking(errors.fd);

    const auto deadline = std::chrono::steady_clock::now() + extractor.wall_limit;
    std::size_t written = 0;
    std::string text;
    std::string reason;
    bool output_over = false;
    bool reason_over = false;
    if (bytes.empty())
        input.close();
    while (output.fd >= 0 || errors.fd >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return pdf_fault("wall-clock limit");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int wait_ms = static_cast<int>(std::min(left, extractor.watch_interval).count()) + 1;
        pollfd fds[3];
        nfds_t count = 0;
        int input_at = -1, output_at = -1, errors_at = -1;
        if (input.fd >= 0) {
            input_at = static_cast<int>(count);
            fds[count++] = {input.fd, POLLOUT, 0};
        }
        if (output.fd >= 0) {
            output_at = static_cast<int>(count);
            fds[count++] = {output.fd, POLLIN, 0};
        }
        if (errors.fd >= 0) {
            errors_at = static_cast<int>(count);
            fds[count++] = {errors.fd, POLLIN, 0};
        }
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0 && errno != EINTR)
            return pdf_fault("poll");
        if (resident_bytes(child->pid()) > extractor.memory_cap_bytes)
            return pdf_fault("memory limit");
        if (ready <= 0)
            continue;
        if (input_at >= 0 && fds[input_at].revents != 0) {
            const std::size_t chunk = std::min(bytes.size() - written, pdf_pipe_chunk_bytes);
            const ssize_t wrote = ::write(input.fd, bytes.data() + written, chunk);
            if (wrote > 0)
                written += static_cast<std::size_t>(wrote);
            else if (wrote < 0 && errno != EAGAIN && errno != EINTR)
                input.close();  // the child stopped reading (it ended); its status tells why
            if (written == bytes.size())
                input.close();
        }
        if (output_at >= 0 && fds[output_at].revents != 0) {
            if (!drain(output.fd, text, extractor.output_cap_bytes, output_over))
                output.close();
            if (output_over)
                return pdf_fault("output over cap");
        }
        if (errors_at >= 0 && fds[errors_at].revents != 0) {
            if (!drain(errors.fd, reason, pdf_reason_keep_bytes, reason_over))
                errors.close();
        }
    }
    input.close();

    // Both pipes ended: the child has ended or is about to; its exit is awaited within the limit.
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return pdf_fault("wall-clock limit");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pollfd end{exited.fd, POLLIN, 0};
        const int ready = ::poll(&end, 1, static_cast<int>(left.count()) + 1);
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            return pdf_fault("poll");
    }
    const int status = child->reap();
    if (status == pdf_exit_text) {
        if (!text::is_valid_utf8(text))
            return pdf_fault("output is not UTF-8");
        return text;
    }
    if (status == pdf_exit_refused && !reason.empty() && text::is_valid_utf8(reason))
        return Error(ErrorCode::corrupt_file, "PDF не читается: " + std::string(text::trim(reason)));
    return pdf_fault("exit status " + std::to_string(status));
}

std::optional<int> run_pdf_text_mode(int argc, char** argv)
{
    if (argc < 2 || argv[1] != pdf_text_mode_argument)
        return std::nullopt;
    // The parent ignores SIGPIPE for the whole program; here a parent that went away simply
    // ends the extractor.
    ::signal(SIGPIPE, SIG_DFL);
    try {
        return extract_to_standard_output();
    } catch (const std::bad_alloc&) {
        return pdf_exit_broken;
    } catch (const std::exception&) {
        return pdf_exit_broken;
    }
}

}  // namespace kavra::docs
