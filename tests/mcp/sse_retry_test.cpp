/*
 * Feeds server-sent event text to SseRetryWatch in pieces and checks which delay it reports once
 * the last piece is in. One table drives the test: a row holds the chunks and the expected delay
 * in milliseconds, or none when no complete, valid retry line went by.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mcp/sse_retry.hpp"

namespace kavra::mcp {
namespace {

TEST(SseRetryWatch, ReadsTheRetryFieldWhereverTheChunksEnd)
{
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<long> expected_ms;
    };
    const Case cases[] = {
        {"one line", {"id: 1\nretry: 300\ndata: \n\n"}, 300},
        {"split inside the name and the value, CR LF", {"ret", "ry: 3", "00\r", "\n"}, 300},
        {"no blank after the colon", {"retry:25\n"}, 25},
        {"the later value wins", {"retry: 1\n\nretry: 2\n"}, 2},
        {"a value that is not only digits is ignored", {"retry: 7\nretry: 3s\nretry: \n"}, 7},
        {"a line not yet ended", {"retry: 300"}, std::nullopt},
        {"the text inside another field", {"data: retry: 5\n"}, std::nullopt},
        {"a lone CR ends no line", {"retry: 4\rretry: 5\n"}, std::nullopt},
        {"a huge value is cut to a day", {"retry: 99999999999999999999999\n"}, 86400000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets a fresh watch, because the watch carries a partial line from chunk to
        // chunk: "ret", "ry: 3", "00\r" and "\n" give 300 only when joined.
        SseRetryWatch watch;
        for (const std::string& chunk : c.chunks)
            watch.push(chunk);
        if (c.expected_ms)
            EXPECT_EQ(watch.retry(), std::chrono::milliseconds(*c.expected_ms));
        else
            EXPECT_EQ(watch.retry(), std::nullopt);
    }
}

}  // namespace
}  // namespace kavra::mcp
