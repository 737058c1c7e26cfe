/*
 * Joins a whole agent run to the undo command: the edits go through the production loop, and their
 * recorded results become the steps sent to agent_undo. The body has to be installed before
 * start(), and the answer is read only after "end", when all results are in it.
 */
#include "agent/runtime/run_loop.hpp"
#include "agent/runtime/run_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kavra::agent {
namespace {

using namespace llm::event;

class UndoRunTest : public RunFixture {};

// The user's road: a scripted model edits one file three times in a run, and the undo steps
// are built from the answer's tool results as the front end builds them.
TEST_F(UndoRunTest, ThreeEditsOfAScriptedRunGoBackToTheOriginal)
{
    kavra::test::TempDir project;
    const auto file = project / "notes.txt";
    kavra::test::write_file(file, "alpha\nbeta\ngamma\n");
    chats::LocalMessage question;
    question.id = "u1";
    question.role = "user";
    question.content = "поправь заметки";
    make_chat("c1", project.path().string(), {question});

    // All four calls stand in one turn, and each edit works on the file the one before it left:
    // "A\nbeta\ngamma\n" after t1, then "A\nB\ngamma\n", then "A\nB\nC\n".
    fakes.model->add_turn({ToolUse{"t0", "Read", {{"file_path", "notes.txt"}}},
                           ToolUse{"t1", "Edit", {{"file_path", "notes.txt"}, {"old_string", "alpha"}, {"new_string", "A"}}},
                           ToolUse{"t2", "Edit", {{"file_path", "notes.txt"}, {"old_string", "beta"}, {"new_string", "B"}}},
                           ToolUse{"t3", "Edit", {{"file_path", "notes.txt"}, {"old_string", "gamma"}, {"new_string", "C"}}},
                           Done{"tool_use"}});
    fakes.model->add_turn({Delta{"готово"}, Done{"end_turn"}});
    use_body(make_run_body(production_loop_seams(harness.app().timing(), &harness.app().runtime())));

    auto started = start("c1", "m1", "mdl", {{"mode", "bypass"}});
    ASSERT_TRUE(started.ok()) << started.error.value_or("");
    ASSERT_TRUE(wait_for("end"));
    EXPECT_EQ(kavra::test::read_file(file), "A\nB\nC\n");

    Json steps = Json::array();
    for (const Json& block : message("c1", "m1").blocks) {
        // The Read result carries no undo data and is passed over, which leaves three steps from
        // four calls. The blocks' order must be kept: the first step's "before" is the original
        // text, and the last step's hash is that of the file now on disk.
        if (block.value("type", "") != "tool_result" || block.value("is_error", false))
            continue;
        const Json meta = block.value("meta", Json::object());
        if (!meta.contains("path") || !meta.contains("undo"))
            continue;
        steps.push_back(
            {{"path", meta["path"]}, {"before", meta["undo"]["before"]}, {"afterHash", meta["undo"]["afterHash"]}});
    }
    ASSERT_EQ(steps.size(), 3u) << dump_compact(Json(message("c1", "m1").blocks));
    const auto undone = harness.invoke("agent_undo", {{"steps", steps}});
    ASSERT_TRUE(undone.ok()) << undone.error.value_or("");
    // The command counts files put back, not steps: three edits of one file give 1.
    EXPECT_EQ(*undone.result, 1);
    EXPECT_EQ(kavra::test::read_file(file), "alpha\nbeta\ngamma\n");
}

}  // namespace
}  // namespace kavra::agent
