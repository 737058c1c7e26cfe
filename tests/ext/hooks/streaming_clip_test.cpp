/*
 * Feeds text to a StreamingClip in pieces and compares the result with agent::clip_hook_output run
 * on the whole text, so that streamed and one-shot clipping agree. A second test pushes far more
 * than the limit and checks that the middle is dropped while reading, not stored until the end.
 * Both follow the same order: construct with a limit, push, then read text().
 */
#include "ext/hooks/streaming_clip.hpp"

#include <gtest/gtest.h>

#include <random>

#include "agent/tools/shell/clip_output.hpp"
#include "core/text.hpp"

namespace kavra::ext {
namespace {

// Random texts of ASCII, Cyrillic and four-byte characters, cut into pieces at random
// character boundaries, clip exactly as the whole text does.
TEST(StreamingClip, EqualsClippingTheWholeText)
{
    std::mt19937 random(20261214);
    const char* alphabet[] = {"a", "b", "\n", " ", "ж", "я", "😀", "…"};
    for (int round = 0; round < 300; ++round) {
        const std::size_t limit = std::uniform_int_distribution<std::size_t>(0, 40)(random);
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 200)(random);
        std::vector<std::string> chars;
        for (std::size_t i = 0; i < length; ++i)
            chars.emplace_back(alphabet[std::uniform_int_distribution<int>(0, 7)(random)]);
        std::string whole;
        StreamingClip clip(limit);
        std::string piece;
        for (const std::string& c : chars) {
            whole += c;
            piece += c;
            if (std::uniform_int_distribution<int>(0, 4)(random) == 0) {
                clip.push(piece);
                piece.clear();
            }
        }
        // Whatever has gathered since the last random cut goes in here, and it may be an empty
        // piece.
        clip.push(piece);
        ASSERT_EQ(clip.text(), agent::clip_hook_output(whole, limit)) << "round " << round << " limit " << limit;
    }
}

TEST(StreamingClip, HoldsBoundedMemory)
{
    StreamingClip clip(10000);
    const std::string block(65536, 'a');
    std::size_t most = 0;
    for (int i = 0; i < 200; ++i) {
        clip.push(block);
        most = std::max(most, clip.held_bytes());
    }
    // 13,107,200 bytes go in, yet the bound is below two 65,536-byte blocks, so holding even two
    // blocks whole would fail.
    EXPECT_LT(most, 100000u);
    const std::string text = clip.text();
    EXPECT_EQ(text, std::string(5000, 'a') + "\n… [пропущено " + std::to_string(200 * 65536 - 10000) + " символов] …\n"
                        + std::string(5000, 'a'));
}

}  // namespace
}  // namespace kavra::ext
