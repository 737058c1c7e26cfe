/*
 * Recognises gzip data and unpacks it in memory under a size limit. The result is all or nothing:
 * damaged, cut or oversized data gives no partial text.
 */
#include "agent/tools/files/gzip_text.hpp"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace kavra::agent {

bool looks_gzip(std::string_view bytes)
{
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F
           && static_cast<unsigned char>(bytes[1]) == 0x8B;
}

// Output of exactly max_bytes is still accepted. With a limit of 100 and 90 bytes held, a further
// 20 exceed the room of 10, so the loop stops and nothing is returned.
std::optional<std::string> gunzip(std::string_view data, std::size_t max_bytes)
{
    z_stream stream{};
    // 16 + MAX_WBITS: a gzip header and trailer are expected and checked.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::nullopt;
    struct {
        std::string bytes;
        bool complete = false;
    } out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    std::size_t fed = 0;
    char buffer[65536];
    int status = Z_OK;
    while (true) {
        if (stream.avail_in == 0 && fed < data.size()) {
            // zlib counts input in a uInt, which can be narrower than size_t, so large data is fed
            // in pieces of at most 1 GiB.
            const std::size_t chunk = std::min<std::size_t>(data.size() - fed, 1u << 30);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
            stream.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof buffer - stream.avail_out;
        // Cannot wrap below zero, since each append is held to the room left.
        const std::size_t room = max_bytes - out.bytes.size();
        out.bytes.append(buffer, std::min(produced, room));
        if (produced > room)
            break;
        if (status == Z_STREAM_END) {
            // Another member may follow (concatenated gzip files).
            if (stream.avail_in == 0 && fed >= data.size()) {
                out.complete = true;
                break;
            }
            // The reset keeps the unread input, so the next member continues in the same output
            // and under the same limit. Trailing bytes that are not gzip make the next inflate
            // fail and the whole call give nothing.
            if (inflateReset(&stream) != Z_OK)
                break;
            continue;
        }
        // A damaged or cut stream stops here, and so does input that runs out.
        if (status != Z_OK)
            break;
    }
    // Every way out of the loop is a break, so zlib's state is released here in each case.
    inflateEnd(&stream);
    if (!out.complete)
        return std::nullopt;
    return std::move(out.bytes);
}

}  // namespace kavra::agent
