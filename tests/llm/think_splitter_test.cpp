/*
 * Feeds streams of events to a ThinkSplitter and checks how it divides text between the answer and
 * the reasoning. The two table tests compare the serialized output events exactly, so their order
 * and the places where text is broken up count too. The last test joins the pieces and asks only
 * that the final reply and reasoning do not depend on where the answer was cut. A splitter keeps
 * state from one event to the next, so each run starts with a fresh one.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "llm/event_sinks.hpp"
#include "llm/think_splitter.hpp"

namespace kavra::llm {
namespace {

// One event may produce no output or several events, and text held back from one event can come
// out with a later one. Writing a line per produced event makes "ab" in one delta differ from "a"
// and "b" in two.
std::string run(const std::vector<StreamEvent>& input)
{
    ThinkSplitter splitter;
    std::string out;
    for (const StreamEvent& e : input) {
        for (const StreamEvent& produced : splitter.feed(e))
            out += stream_event_text(produced) + "\n";
    }
    return out;
}

std::vector<StreamEvent> deltas(std::initializer_list<const char*> texts, bool done = true)
{
    std::vector<StreamEvent> out;
    for (const char* t : texts)
        out.push_back(event::Delta{t});
    // Done makes the splitter let go of what it still holds: the lone "<" comes out as a delta
    // just before the done line.
    if (done)
        out.push_back(event::Done{"end_turn"});
    return out;
}

std::string delta(const std::string& t)
{
    // The text is pasted in without escaping, so a caller writes a newline already escaped, as the
    // code fence rows do.
    return R"({"type":"delta","text":")" + t + "\"}\n";
}
std::string reasoning(const std::string& t)
{
    return R"({"type":"reasoning","text":")" + t + "\"}\n";
}
std::string recast(const std::string& t)
{
    return R"({"type":"recast","text":")" + t + "\"}\n";
}
const std::string kDone = "{\"type\":\"done\",\"stopReason\":\"end_turn\"}\n";

struct SplitCase {
    const char* name;
    std::vector<StreamEvent> input;
    std::string expected;
};

TEST(ThinkSplitter, SplitsReasoningFromTheAnswer)
{
    // A delta goes out as soon as its text cannot be the start of a tag. "</think" is 7 of the 8
    // bytes of a close, so "abc</think" sends "abc" and holds the rest until "x" settles it. When
    // a close shows that text already sent was reasoning, a recast repeats that text: "abc", then
    // "</think>def", gives delta "abc", recast "abc", delta "def". In a single delta nothing was
    // sent yet, so "abc" is reasoning from the start.
    const SplitCase cases[] = {
        {"tag and close split over deltas", deltas({"<thi", "nk>plan", " more</th", "ink>\n\nAnswer"}),
         reasoning("plan") + reasoning(" more") + delta("Answer") + kDone},
        {"blank lines before the tag", deltas({"\n\n", " <think>", "x</think>", " y"}), reasoning("x") + delta(" y") + kDone},
        {"a lone < held back until done", deltas({"<"}), delta("<") + kDone},
        {"lone close in a later delta recasts", deltas({"abc", "</think>def"}), delta("abc") + recast("abc") + delta("def") + kDone},
        {"lone close in one delta", deltas({"abc</think>def"}), reasoning("abc") + delta("def") + kDone},
        {"unfinished close flushed as reasoning", deltas({"<think>ab</"}), reasoning("ab") + reasoning("</") + kDone},
        {"section that never closes", deltas({"<think>abc", "de</thi"}), reasoning("abc") + reasoning("de") + reasoning("</thi") + kDone},
        {"close inside a code fence", deltas({"```\n</think>\n```"}), delta("```\\n</think>\\n```") + kDone},
        {"fence split before the close", deltas({"``", "`\n</think>\n```"}), delta("``") + delta("`\\n</think>\\n```") + kDone},
        {"close after a backtick", deltas({"use `</think>` here"}), delta("use `</think>` here") + kDone},
        {"backtick at the end of the earlier text", deltas({"use `", "</think>` here"}), delta("use `") + delta("</think>` here") + kDone},
        {"close after a mid-answer <think>", deltas({"Use <think> and </think> here"}), delta("Use <think> and </think> here") + kDone},
        {"<think> split before the close", deltas({"Use <thi", "nk> and </think> here"}),
         delta("Use <thi") + delta("nk> and </think> here") + kDone},
        {"tags after the section are text", deltas({"<think>a</think>b", " <think>c</think>"}),
         reasoning("a") + delta("b") + delta(" <think>c</think>") + kDone},
        {"at most 7 bytes held back", deltas({"abc</think", "x"}), delta("abc") + delta("</thinkx") + kDone},
        {"a closed fence lets the close count", deltas({"```a```", "b</think>c"}),
         delta("```a```") + recast("```a```") + reasoning("b") + delta("c") + kDone},
    };
    for (const auto& row : cases) {
        // The checks do not stop the loop, so the row name is what tells failures apart.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run(row.input), row.expected);
    }
}

TEST(ThinkSplitter, OtherEventsAndFlushing)
{
    // Tool use and failure release held text before themselves, even without a Done. Usage does
    // not, so it overtakes the held "<". Inside a section the unfinished "</thi" is released as
    // reasoning, not as answer text.
    const SplitCase cases[] = {
        {"provider reasoning passes unchanged", {event::Reasoning{"r"}, event::Delta{"x"}, event::Done{"end_turn"}},
         reasoning("r") + delta("x") + kDone},
        {"tool use flushes pending text",
         {event::Delta{"<"}, event::ToolUse{"i", "n", Json::object()}},
         delta("<") + "{\"type\":\"toolUse\",\"id\":\"i\",\"name\":\"n\",\"input\":{}}\n"},
        {"usage leaves pending text pending", {event::Delta{"<"}, event::Usage{1, 2}, event::Done{"end_turn"}},
         "{\"type\":\"usage\",\"input\":1,\"output\":2}\n" + delta("<") + kDone},
        {"error flushes reasoning in think", {event::Delta{"<think>a</thi"}, event::Failure{"x"}},
         reasoning("a") + reasoning("</thi") + "{\"type\":\"error\",\"message\":\"x\"}\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run(row.input), row.expected);
    }
}

struct SplitOutcome {
    std::string reply;
    std::string reasoning;
};

// The collector gets the raw input and the splitter's output supplies only the reasoning, so the
// two results are worked out separately from the same events.
SplitOutcome outcome(const std::vector<std::string>& parts)
{
    ThinkSplitter splitter;
    ReplyTextCollector collector(std::nullopt);
    SplitOutcome out;
    std::vector<StreamEvent> input;
    for (const auto& p : parts)
        input.push_back(event::Delta{p});
    input.push_back(event::Done{std::nullopt});
    for (const StreamEvent& e : input) {
        collector(e);
        for (const StreamEvent& produced : splitter.feed(e)) {
            // Recast text counts as reasoning because it went out earlier as a delta, which this
            // loop ignores. That makes "abc" + "</think>def" end with the reasoning "abc", the
            // same as the uncut answer.
            if (const auto* r = std::get_if<event::Reasoning>(&produced))
                out.reasoning += r->text;
            else if (const auto* c = std::get_if<event::Recast>(&produced))
                out.reasoning += c->text;
        }
    }
    // Whitespace at the start of the reply is left out of the comparison.
    out.reply = std::string(text::trim_start(collector.text()));
    return out;
}

// However the answer is cut into two deltas, the reply and the reasoning stay the same.
TEST(ThinkSplitter, SplitPointsDoNotChangeTheOutcome)
{
    const char* answers[] = {
        "<think>plan more</think>\n\nAnswer",
        "\n\n<think>x</think>y",
        "abc</think>def",
        "<think>ab</",
        "<",
        "```\n</think>\n```",
        "use `</think>` here",
        "Use <think> and </think> here",
        "<think>a</think>b <think>c</think>",
        "<b>bold</b> and </think>после",
        "план рассуждений</think>  Ответ",
        "```a```b</think>c",
        "<thinking about it</think>x",
        "no tags at all",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        const std::string whole(answer);
        // The uncut answer is the yardstick, so this test proves consistency only; the tables
        // above pin down the actual results.
        const SplitOutcome expected = outcome({whole});
        // Both parts are non-empty for each cut. The one-byte answer "<" has no cut to try.
        for (std::size_t cut = 1; cut < whole.size(); ++cut) {
            // UTF-8 continuation bytes have the top bits 10. In "план" the first letter takes two
            // bytes, so cut 1 is skipped and cut 2 is tried.
            if ((static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80)
                continue;  // not a character boundary
            SCOPED_TRACE(cut);
            const SplitOutcome split = outcome({whole.substr(0, cut), whole.substr(cut)});
            EXPECT_EQ(split.reply, expected.reply);
            EXPECT_EQ(split.reasoning, expected.reasoning);
        }
    }
}

}  // namespace
}  // namespace kavra::llm
