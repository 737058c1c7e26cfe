#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/scheme_response.hpp"

namespace kavra::platform::linux_shell {

// Attachments are read on a thread of their own and streamed through a pipe, so a file of any
// size passes in bounded memory and the main thread never waits on the disk.
void GtkShell::on_asset_scheme(WebKitURISchemeRequest* request, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    std::string uri = webkit_uri_scheme_request_get_uri(request) ? webkit_uri_scheme_request_get_uri(request) : "";
    auto range = header(request, "Range");
    auto weak = shell->weak_from_this();
    g_object_ref(request);
    std::thread([weak, request, uri, range, host = shell->host_] {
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
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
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
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            auto got = answer.stream(std::span<char>(buffer.data(), buffer.size()));
            if (!got || *got == 0)
                break;
            std::size_t sent = 0;
            bool broken = false;
            while (sent < *got) {
                ssize_t n = ::write(fds[1], buffer.data() + sent, *got - sent);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    broken = true;
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            if (broken)
                break;
        }
        ::close(fds[1]);
    }).detach();
}

}  // namespace kavra::platform::linux_shell
