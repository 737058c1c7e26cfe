#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/scheme_response.hpp"

namespace kavra::platform::linux_shell {

namespace {

// Writes all of `bytes` to the pipe's non-blocking write end, waiting for room; false once the
// page's side is gone or the pool stops (`stopped` becomes readable).
bool write_to_page(int pipe_fd, int stopped, std::span<const char> bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::write(pipe_fd, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        pollfd waits[2] = {{pipe_fd, POLLOUT, 0}, {stopped, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            return false;
        if (waits[1].revents != 0)
            return false;
    }
    return true;
}

// Streams an answer's body into the pipe until the body ends, the page stops reading or the
// pool stops.
void pump(SchemeAnswer& answer, int pipe_fd, std::stop_token stop)
{
    int stopped = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopped < 0)
        return;
    {
        std::stop_callback wake(stop, [stopped] {
            std::uint64_t one = 1;
            (void)!::write(stopped, &one, sizeof one);
        });
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            auto got = answer.stream(std::span<char>(buffer.data(), buffer.size()));
            if (!got || *got == 0)
                break;
            if (!write_to_page(pipe_fd, stopped, std::span<const char>(buffer.data(), *got)))
                break;
        }
    }
    ::close(stopped);
}

}  // namespace

// Attachments are read by a few pool threads and streamed through a pipe, so a file of any
// size passes in bounded memory, the main thread never waits on the disk and many requests at
// once cannot start a thread each.
void GtkShell::on_asset_scheme(WebKitURISchemeRequest* request, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    std::string uri = webkit_uri_scheme_request_get_uri(request) ? webkit_uri_scheme_request_get_uri(request) : "";
    auto range = header(request, "Range");
    auto weak = shell->weak_from_this();
    g_object_ref(request);
    shell->attachment_streams_->post([weak, request, uri, range, host = shell->host_](std::stop_token stop) {
        SchemeAnswer answer = host->serve_attachment(uri, range);
        auto shell = weak.lock();
        if (!shell) {
            return;
        }
        if (!answer.stream) {
            shell->post([request, answer = std::move(answer)] {
                finish_bytes(request, answer.status, answer.headers, answer.body);
                g_object_unref(request);
            });
            return;
        }
        // Only the write end is non-blocking: the pump waits for room or for the pool to stop.
        int fds[2] = {-1, -1};
        bool piped = ::pipe2(fds, O_CLOEXEC) == 0;
        if (piped && ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            piped = false;
        }
        if (!piped) {
            shell->post([request] {
                refuse(request, 500, "не удалось передать файл");
                g_object_unref(request);
            });
            return;
        }
        int status = answer.status;
        auto headers = answer.headers;
        auto length = static_cast<gint64>(answer.stream_length);
        int read_end = fds[0];
        shell->post([request, read_end, status, headers, length] {
            GInputStream* stream = g_unix_input_stream_new(read_end, TRUE);
            finish(request, status, headers, stream, length);
            g_object_unref(stream);
            g_object_unref(request);
        });
        shell.reset();
        pump(answer, fds[1], stop);
        ::close(fds[1]);
    });
}

}  // namespace kavra::platform::linux_shell
