/*
 * Checks a decoder that turns a byte stream of server-sent events into SseEvent values, however
 * the bytes are cut. Each push returns the events it completed and possibly a cap error, and
 * finish parses what is left once the stream ends. The feed helpers run that sequence and gather
 * the outcome in a Fed, so one expected value can be compared across all ways of cutting. Single
 * blocks go straight to parse_sse_event, which covers field rules and UTF-8 repair without any
 * buffering.
 */
#include "core/sse_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kavra {

// GoogleTest finds this through argument-dependent lookup, so it has to sit in the namespace of
// SseEvent and not in the unnamed one below. An absent name prints as none without quotes, which
// tells it from an empty name, printed as "".
void PrintTo(const SseEvent& event, std::ostream* out)
{
    *out << "{event: " << (event.event ? "\"" + *event.event + "\"" : std::string("none"))
         << ", data: \"" << event.data << "\"}";
}

namespace {

// Everything a reader gets from one stream: the events of every push and of `finish`, and the
// cap error if one came (the reader stops at it, so nothing after it is fed).
struct Fed {
    std::vector<SseEvent> events;
    std::optional<std::string> error;

    // Compares events and error together, so a stream that yields the right events but also an
    // unexpected error does not pass.
    bool operator==(const Fed&) const = default;
};

void PrintTo(const Fed& fed, std::ostream* out)
{
    *out << testing::PrintToString(fed.events) << " error: " << fed.error.value_or("none");
}

// Plays the reader's part: push every chunk in order, stop at the first error, otherwise call
// finish once. The chunks are views, so the text behind them must outlive the call.
Fed feed(const std::vector<std::string_view>& chunks, std::size_t cap = kDefaultSseBlockCapBytes)
{
    SseDecoder decoder(cap);
    Fed fed;
    for (std::string_view chunk : chunks) {
        SseDecoded out = decoder.push(chunk);
        // Taken before the error is looked at, because one push can carry both: complete blocks
        // first, then one past the cap.
        fed.events.insert(fed.events.end(), out.events.begin(), out.events.end());
        if (out.error) {
            fed.error = out.error->message;
            return fed;
        }
    }
    // Yields an event when the stream ended without an empty line after its last block.
    if (auto last = decoder.finish())
        fed.events.push_back(*last);
    return fed;
}

// With at equal to 0 or to the stream's size one of the two chunks is empty, so pushing nothing is
// covered as well.
Fed feed_split(std::string_view stream, std::size_t at, std::size_t cap = kDefaultSseBlockCapBytes)
{
    return feed({stream.substr(0, at), stream.substr(at)}, cap);
}

// One push per byte puts a boundary inside every separator and every multi-byte character at once.
// An empty stream leads to no push at all, only to finish.
Fed feed_bytes(std::string_view stream, std::size_t cap = kDefaultSseBlockCapBytes)
{
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i)
        bytes.push_back(stream.substr(i, 1));
    return feed(bytes, cap);
}

// Checks that one stream gives `expected` fed whole, cut in two at every byte, and byte by byte.
void expect_same_for_every_chunking(std::string_view stream, const Fed& expected,
                                    std::size_t cap = kDefaultSseBlockCapBytes)
{
    EXPECT_EQ(feed({stream}, cap), expected) << "whole";
    // The bound is inclusive to reach the cut after the last byte. A failing ASSERT leaves this
    // helper, so the byte-by-byte run is then skipped.
    for (std::size_t at = 0; at <= stream.size(); ++at)
        ASSERT_EQ(feed_split(stream, at, cap), expected) << "cut at " << at;
    EXPECT_EQ(feed_bytes(stream, cap), expected) << "byte by byte";
}

// Expects plain LF input: a CR LF already there would come out as CR CR LF and keep a stray CR in
// the value. Lone CRs pass through unchanged.
std::string with_crlf(std::string_view lf_stream)
{
    std::string out;
    for (char c : lf_stream) {
        if (c == '\n')
            out += "\r\n";
        else
            out += c;
    }
    return out;
}

SseEvent named(std::string name, std::string data) { return SseEvent{std::move(name), std::move(data)}; }
// Absent, not empty: a block with no event line must compare different from one whose event line
// has no value.
SseEvent unnamed(std::string data) { return SseEvent{std::nullopt, std::move(data)}; }

// Holds Cyrillic and an emoji as raw bytes, so that some of the cuts fall inside a character.
// Repairing UTF-8 per chunk instead of per block would damage the text there.
const std::string kAnthropicStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"role\":\"assistant\"}}\n"
    "\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n"
    "\n"
    "event: ping\n"
    "data: {\"type\": \"ping\"}\n"
    "\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Привет\"}}\n"
    "\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\", мир 👋\"}}\n"
    "\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n"
    "\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n"
    "\n";

TEST(SseDecoderTest, CannedStreamsGiveTheSameEventsWhateverTheChunkingAndLineEnds)
{
    struct Row {
        const char* name;
        std::string stream;  // LF line ends; each row also runs with every LF turned into CR LF
        std::vector<SseEvent> events;
    };
    // Empty data lines still count when lines are joined: first, two empty ones and last give
    // "first\n\n\nlast". A block without data gives no event, so id 1 shows up nowhere. A lone CR
    // ends no line, which is why "c\r\rdata: d" is one value.
    const Row rows[] = {
        {"anthropic with event names",
         kAnthropicStream,
         {named("message_start", R"({"type":"message_start","message":{"id":"msg_01","role":"assistant"}})"),
          named("content_block_start",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
          named("ping", R"({"type": "ping"})"),
          named("content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Привет"}})"),
          named("content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":", мир 👋"}})"),
          named("content_block_stop", R"({"type":"content_block_stop","index":0})"),
          named("message_stop", R"({"type":"message_stop"})")}},
        {"openai data only with a comment and DONE",
         ": OPENROUTER PROCESSING\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
         "data: [DONE]\n\n",
         {unnamed(R"({"choices":[{"delta":{"content":"Hel"}}]})"),
          unnamed(R"({"choices":[{"delta":{"content":"lo"}}]})"), unnamed("[DONE]")}},
        {"retry and comments are ignored, ids kept; the last block has no empty line",
         "retry: 3000\nid: 1\n: keep-alive\n\n"
         "id: 2\nevent: update\ndata:{\"n\":1}\n: inline comment\n\n"
         "id: 3\ndata:  two spaces",
         {SseEvent{"update", R"({"n":1})", "2"}, SseEvent{std::nullopt, " two spaces", "3"}}},
        {"multi-line data, empty data lines, a name without data",
         "data: first\ndata:\ndata\ndata: last\n\n"
         "data:\n\n"
         "event: only-name\n\n"
         "event: a\nevent: b\ndata: x:y: z\n",
         {unnamed("first\n\n\nlast"), unnamed(""), named("b", "x:y: z")}},
        {"extra blank lines between blocks and a lone CR inside a value",
         "\n\n\ndata: a\rb\n\n\n\n\ndata: c\r\rdata: d\n\n\n",
         {unnamed("a\rb"), unnamed("c\r\rdata: d")}},
        {"invalid UTF-8 is replaced, valid multi-byte text survives any cut",
         "data: \xD0\x9F\xD1\n\ndata: ok \xE2\x82\xAC \xFF\n\n",
         {unnamed("П\uFFFD"), unnamed("ok € \uFFFD")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Shared by the LF and the CR LF run: the line ends of the stream must not show in the
        // events, and data lines are joined by a plain LF in both.
        const Fed expected{row.events, std::nullopt};
        {
            SCOPED_TRACE("LF");
            expect_same_for_every_chunking(row.stream, expected);
        }
        {
            SCOPED_TRACE("CR LF");
            expect_same_for_every_chunking(with_crlf(row.stream), expected);
        }
    }
}

// What closes a block is an LF followed by LF or by CR LF; a CR before the first LF belongs to the
// end of the line. So a ends at LF CR LF, b at CR LF CR LF, c at LF LF and d at CR LF LF.
TEST(SseDecoderTest, MixedLineEndsEndBlocksAtLfLfAndLfCrLf)
{
    // LF lines closed by CR LF, CR LF lines closed by LF: both separators in one stream.
    const std::string stream = "data: a\n\r\ndata: b\r\n\r\nevent: e\r\ndata: c\n\ndata: d\r\n\n";
    expect_same_for_every_chunking(
        stream, Fed{{unnamed("a"), unnamed("b"), named("e", "c"), unnamed("d")}, std::nullopt});
}

// An event must come neither late, held until the next push, nor twice.
TEST(SseDecoderTest, EventComesOnceFromThePushThatCompletesItsSeparator)
{
    struct Row {
        const char* name;
        std::string stream;
        std::vector<std::size_t> completing_bytes;  // index of the byte whose push yields each event
    };
    // Indexes count from 0. In "data: a\n\n" the letter a is byte 6 and the line feeds are 7 and
    // 8, so the event comes with byte 8; the second block starts at 9 and ends at 17. In the last
    // row CR and x after the first LF form an ordinary line, and only bytes 10 and 11 close the
    // block.
    const Row rows[] = {
        {"LF LF", "data: a\n\ndata: b\n\n", {8, 17}},
        {"CR LF CR LF", "data: a\r\n\r\n", {10}},
        {"LF CR LF", "data: a\n\r\n", {9}},
        {"LF CR then other text is no separator", "data: a\n\rx\n\n", {11}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SseDecoder decoder;
        std::vector<std::size_t> completing;
        for (std::size_t i = 0; i < row.stream.size(); ++i) {
            SseDecoded out = decoder.push(std::string_view(row.stream).substr(i, 1));
            ASSERT_FALSE(out.error);
            // Records the index once per event, so a byte that yielded two events would appear
            // twice and fail the comparison.
            for (std::size_t n = 0; n < out.events.size(); ++n)
                completing.push_back(i);
        }
        EXPECT_EQ(completing, row.completing_bytes);
        EXPECT_EQ(decoder.finish(), std::nullopt);
    }
}

// After finish the same decoder can take a new stream, as if freshly made.
TEST(SseDecoderTest, FinishParsesTheRestOnceAndLeavesTheDecoderEmpty)
{
    struct Row {
        const char* name;
        std::string stream;
        std::optional<SseEvent> last;
    };
    // A row's last event is what finish gives, not what push already returned: in "data:
    // a\n\ndata: b" the first event belongs to push and only b remains. A trailing LF, or LF and
    // CR, is an incomplete separator and must not leak into the value.
    const Row rows[] = {
        {"empty buffer", "", std::nullopt},
        {"everything already consumed", "data: a\n\n", std::nullopt},
        {"no line feed at the end", "data: a\n\ndata: b", unnamed("b")},
        {"one line feed at the end", "data: b\n", unnamed("b")},
        {"LF CR at the end", "data: b\n\r", unnamed("b")},
        {"only a name left", "event: x\n", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SseDecoder decoder;
        ASSERT_FALSE(decoder.push(row.stream).error);
        EXPECT_EQ(decoder.finish(), row.last);
        // The first call took the rest out of the buffer, so a second one has nothing to give.
        EXPECT_EQ(decoder.finish(), std::nullopt);
        // Nothing of the old rest (nor its scan position) leaks into what comes next.
        SseDecoded next = decoder.push("data: c\n\n");
        EXPECT_EQ(next.events, std::vector<SseEvent>{unnamed("c")});
    }
}

TEST(SseEventParseTest, ReadsTheFieldsOfOneBlock)
{
    struct Row {
        const char* name;
        std::string block;
        // Empty when the block has no data line. A data line without a value is something else: it
        // yields an event with empty text.
        std::optional<SseEvent> event;
    };
    // Texts with a NUL byte pass their length, since building a string from the bare literal would
    // stop at the NUL: 15 is "id: a", NUL, "b", LF and "data: d". In the row with CRs, "x\r\r\n"
    // loses one CR, the join adds LF, and the CR that ends the block is dropped too, which leaves
    // "x\r\ny".
    const Row rows[] = {
        {"two data lines are joined with LF", "data: a\ndata: b", unnamed("a\nb")},
        {"no space after the colon", "data:x", unnamed("x")},
        {"one space after the colon is dropped", "data: x", unnamed("x")},
        {"only one of two spaces is dropped", "data:  x", unnamed(" x")},
        {"a tab is kept", "data:\tx", unnamed("\tx")},
        {"the word data alone", "data", unnamed("")},
        {"data and a colon", "data:", unnamed("")},
        {"only an event line", "event: e", std::nullopt},
        {"only comments", ": one\n: two", std::nullopt},
        {"empty block", "", std::nullopt},
        {"retry is ignored, the last id is kept", "id: 6\nid: 7\nretry: 10\ndata: d", SseEvent{std::nullopt, "d", "7"}},
        {"an id with a NUL byte is ignored", std::string("id: a\0b\ndata: d", 15), unnamed("d")},
        {"unknown fields are ignored", "foo: bar\ndata: d\nbaz", unnamed("d")},
        {"field names are case-sensitive", "Data: x\nDATA: y\nEvent: e", std::nullopt},
        {"a field name with a trailing space is another field", "data : x", std::nullopt},
        {"the last event line wins", "event: a\ndata: x\nevent: b", named("b", "x")},
        {"an event line without a value names the empty text", "event\ndata: x", named("", "x")},
        {"later colons belong to the value", "data: a: b:c", unnamed("a: b:c")},
        {"one CR before each LF is dropped", "event: e\r\ndata: x\r\r\ndata: y\r", named("e", "x\r\ny")},
        {"a lone CR stays in the value", "data: a\rb", unnamed("a\rb")},
        {"a lone CR does not start a field", "data: a\revent: b", unnamed("a\revent: b")},
        {"a CR-only line is empty", "\r\ndata: x", unnamed("x")},
        {"a NUL byte is kept", std::string("data: a\0b", 9), unnamed(std::string("a\0b", 3))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_sse_event(row.block), row.event);
    }
}

// Fixes how many U+FFFD a broken sequence becomes, not merely that it is replaced. Bytes that
// could begin a valid character are taken together; a byte that cannot continue them starts anew.
TEST(SseEventParseTest, ReplacesEachMaximalIllFormedSubpartByOneReplacementCharacter)
{
    struct Row {
        const char* name;
        std::string value;
        std::string decoded;
    };
    // E2 82 is a valid beginning, so cut short it gives one mark. E0 80 is not, because 80 may not
    // follow E0, so each of its three bytes gets its own. In D0 D0 9F only the first byte is lost,
    // and the next two still form a letter.
    const Row rows[] = {
        {"valid Cyrillic, euro sign and emoji are kept", "Привет € 👋", "Привет € 👋"},
        {"a stray continuation byte", "a\x80z", "a\uFFFDz"},
        {"two stray continuation bytes are two", "\x80\xBF", "\uFFFD\uFFFD"},
        {"a byte that never occurs", "\xFF\xFE", "\uFFFD\uFFFD"},
        {"a truncated three-byte sequence is one", "\xE2\x82z", "\uFFFDz"},
        {"a truncated four-byte sequence at the end is one", "x\xF0\x9F\x91", "x\uFFFD"},
        {"an overlong two-byte form is two", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"an overlong three-byte form is three", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
        {"an encoded surrogate is three", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF is four", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a lead byte cut by ASCII", "\xE2(\xA1", "\uFFFD(\uFFFD"},
        {"a lead byte followed by another lead byte", "\xD0\xD0\x9F", "\uFFFDП"},
        {"U+FFFD itself stays one", "\uFFFD", "\uFFFD"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The name carries a bad byte in every row, which shows that event names are repaired like
        // data.
        EXPECT_EQ(parse_sse_event("event: \xFF\ndata: " + row.value), named("\uFFFD", row.decoded));
    }
}

// The ASCII check skips whole words, so a non-ASCII byte is placed at every offset of a value
// longer than several words, in both a well-formed and an ill-formed sequence.
TEST(SseEventParseTest, FindsNonAsciiBytesAtEveryOffsetOfALongValue)
{
    const std::string ascii(80, 'a');
    // Runs from 0 to 80 inclusive, so the special byte also stands first and last in the value.
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
        SCOPED_TRACE(at);
        const std::string head = ascii.substr(0, at);
        const std::string tail = ascii.substr(at);
        EXPECT_EQ(parse_sse_event("data: " + head + "П" + tail), unnamed(head + "П" + tail));
        // D0 needs a continuation byte but meets the letter a or the end of the value, so it alone
        // becomes one mark and no letter is swallowed. A check that skipped over it would return
        // the raw byte instead.
        EXPECT_EQ(parse_sse_event("data: " + head + "\xD0" + tail), unnamed(head + "\uFFFD" + tail));
        // Without the tail the bad byte is the last one of the value, at 81 different lengths,
        // which covers whatever remains after the last whole word.
        EXPECT_EQ(parse_sse_event("data: " + head + "\x80"), unnamed(head + "\uFFFD"));
    }
}

// The error and the events before it must not depend on the cuts, so a block that arrives complete
// in one push is measured just like one that grows byte by byte.
TEST(SseDecoderTest, BlockPastTheCapIsAnErrorWhateverTheChunking)
{
    const std::string cap_message = "слишком длинное событие потока (больше 16 байт)";
    struct Row {
        const char* name;
        std::string stream;
        Fed fed;
    };
    // Line feeds that end a block do not count: the second 16-byte block is followed by one and
    // still passes. Those inside do: four lines of 7 bytes and three line feeds make 31, though
    // each line alone would fit. Once a block is too long, later ones are lost as well, so "after"
    // never comes.
    const Row rows[] = {
        {"a block of exactly the cap passes",  // "data: 0123456789" is 16 bytes
         "data: 0123456789\n\ndata: 0123456789\n",
         {{unnamed("0123456789"), unnamed("0123456789")}, std::nullopt}},
        {"one byte past the cap: the events before it still come",
         "data: ok\n\ndata: 01234567890\n\ndata: after\n\n",
         {{unnamed("ok")}, cap_message}},
        {"empty blocks do not add up", "data: a\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\ndata: b\n\n",
         {{unnamed("a"), unnamed("b")}, std::nullopt}},
        {"a block that never ends", "data: " + std::string(40, 'x'), {{}, cap_message}},
        {"a block of many short lines", "data: a\ndata: b\ndata: c\ndata: d\n\n", {{}, cap_message}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The cap of 16 is also written out in cap_message, so both have to change together.
        expect_same_for_every_chunking(row.stream, row.fed, 16);
    }
}

// The error is lasting: every later push repeats it, and finish returns nothing although an
// unfinished block was pushed.
TEST(SseDecoderTest, AfterTheCapErrorTheDecoderGivesNothingMore)
{
    SseDecoder decoder(16);
    // 6 bytes of "data: " and 20 letters make 26, past the cap before any separator has come.
    SseDecoded over = decoder.push("data: " + std::string(20, 'x'));
    ASSERT_TRUE(over.error);
    EXPECT_EQ(over.error->message, "слишком длинное событие потока (больше 16 байт)");

    // On a working decoder these bytes would close the old block and deliver y.
    SseDecoded later = decoder.push("\n\ndata: y\n\n");
    EXPECT_TRUE(later.events.empty());
    ASSERT_TRUE(later.error);
    EXPECT_EQ(later.error->message, over.error->message);
    EXPECT_EQ(decoder.finish(), std::nullopt);
}

TEST(SseDecoderTest, DefaultCapIsSixteenMebibytes)
{
    const std::size_t cap = std::size_t{16} * 1024 * 1024;
    // The field name, colon and space take 6 bytes, so the block is exactly 16777216 bytes long.
    const std::string at_cap = "data: " + std::string(cap - 6, 'x');

    SseDecoder fits;
    SseDecoded ok = fits.push(at_cap + "\n\n");
    EXPECT_FALSE(ok.error);
    ASSERT_EQ(ok.events.size(), 1u);
    EXPECT_EQ(ok.events[0].data.size(), cap - 6);

    SseDecoder too_long;
    // One byte more is refused by push itself, without waiting for a separator or finish, so a
    // block that never ends cannot grow without limit.
    SseDecoded refused = too_long.push(at_cap + "x");
    ASSERT_TRUE(refused.error);
    // The limit is given in megabytes here and in bytes for the cap of 16, so the unit in the
    // message follows the size of the cap.
    EXPECT_EQ(refused.error->message, "слишком длинное событие потока (больше 16 МБ)");
}

}  // namespace
}  // namespace kavra
