#include <gio/gio.h>

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/scheme_response.hpp"

namespace {

// The body of one attachment answer as a GIO stream. Only the blocking read is ours: GIO's
// asynchronous read, which the view uses, runs it on GIO's worker threads one call at a time,
// so a body the page has stopped reading holds no thread, and each read fills the view's own
// buffer, so nothing more is held in between.
struct KavraAttachmentStream {
    GInputStream parent_instance;
    // Owned; dropped (and the file closed) when the stream is closed or goes.
    std::function<kavra::Result<std::size_t>(std::span<char>)>* read_body;
};

struct KavraAttachmentStreamClass {
    GInputStreamClass parent_class;
};

}  // namespace

G_DEFINE_TYPE(KavraAttachmentStream, kavra_attachment_stream, G_TYPE_INPUT_STREAM)

namespace {

KavraAttachmentStream* as_attachment_stream(gpointer object)
{
    return G_TYPE_CHECK_INSTANCE_CAST(object, kavra_attachment_stream_get_type(), KavraAttachmentStream);
}

void drop_body(KavraAttachmentStream* self)
{
    delete std::exchange(self->read_body, nullptr);
}

gssize read_attachment(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error)
{
    if (g_cancellable_set_error_if_cancelled(cancellable, error))
        return -1;
    auto* self = as_attachment_stream(stream);
    if (!self->read_body)
        return 0;
    auto got = (*self->read_body)(std::span<char>(static_cast<char*>(buffer), count));
    if (!got) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, got.error().message.c_str());
        return -1;
    }
    return static_cast<gssize>(*got);
}

gboolean close_attachment(GInputStream* stream, GCancellable*, GError**)
{
    drop_body(as_attachment_stream(stream));
    return TRUE;
}

void finalize_attachment(GObject* object)
{
    drop_body(as_attachment_stream(object));
    G_OBJECT_CLASS(kavra_attachment_stream_parent_class)->finalize(object);
}

}  // namespace

static void kavra_attachment_stream_class_init(KavraAttachmentStreamClass* type)
{
    G_OBJECT_CLASS(type)->finalize = finalize_attachment;
    G_INPUT_STREAM_CLASS(type)->read_fn = read_attachment;
    G_INPUT_STREAM_CLASS(type)->close_fn = close_attachment;
}

static void kavra_attachment_stream_init(KavraAttachmentStream* self)
{
    self->read_body = nullptr;
}

namespace kavra::platform::linux_shell {

namespace {

GInputStream* attachment_stream_new(std::function<Result<std::size_t>(std::span<char>)> read_body)
{
    auto* stream = static_cast<KavraAttachmentStream*>(g_object_new(kavra_attachment_stream_get_type(), nullptr));
    stream->read_body = new std::function<Result<std::size_t>(std::span<char>)>(std::move(read_body));
    return G_INPUT_STREAM(stream);
}

}  // namespace

// A pool thread opens the attachment, so the main thread never waits on the disk and many
// requests at once cannot start a thread each; the body is then read a chunk at a time as the
// view asks for it, so a file of any size passes in bounded memory.
void GtkShell::on_asset_scheme(WebKitURISchemeRequest* request, gpointer self)
{
    auto* shell = static_cast<GtkShell*>(self);
    std::string uri = webkit_uri_scheme_request_get_uri(request) ? webkit_uri_scheme_request_get_uri(request) : "";
    auto range = header(request, "Range");
    auto weak = shell->weak_from_this();
    g_object_ref(request);
    shell->attachment_streams_->post([weak, request, uri, range, host = shell->host_](std::stop_token) {
        auto answer = std::make_shared<SchemeAnswer>(host->serve_attachment(uri, range));
        auto shell = weak.lock();
        if (!shell)
            return;
        shell->post([request, answer] {
            if (!answer->stream) {
                finish_bytes(request, answer->status, answer->headers, answer->body);
            } else {
                GInputStream* stream = attachment_stream_new(std::move(answer->stream));
                finish(request, answer->status, answer->headers, stream, static_cast<gint64>(answer->stream_length));
                g_object_unref(stream);
            }
            g_object_unref(request);
        });
    });
}

}  // namespace kavra::platform::linux_shell
