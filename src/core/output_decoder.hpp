#pragma once

#include <string>
#include <string_view>

namespace kavra {

// Turns a command's output bytes into UTF-8 text chunk by chunk. One per command, used by the
// one task that consumes that command's output.
struct OutputDecoder {
    std::string held;  // an incomplete UTF-8 sequence carried over from the previous chunk
};

// Appends the chunk to the held bytes and returns their text. An incomplete sequence at the
// very end (at most three bytes) is held for the next chunk, also after an invalid sequence
// earlier in the same bytes; each invalid sequence (its longest well-formed beginning, at least
// one byte) becomes U+FFFD.
std::string decode_output_chunk(OutputDecoder& decoder, std::string_view chunk);

// The end of the output: a sequence still held was cut off by the end and becomes one U+FFFD;
// nothing is held afterwards. Empty when nothing was held.
std::string finish_output(OutputDecoder& decoder);

}  // namespace kavra
