/*
 * Sets the about text by command, runs the production loop against a scripted model and looks for
 * that text in the request the model received.
 */
#include "agent/runtime/run_fixture.hpp"

#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/run_loop.hpp"
#include "core/text.hpp"

namespace kavra::agent {
namespace {

// The real memory store in place of the fake extensions: the run's first request carries the
// memory section, read afresh for every run.
class MemorySectionTest : public RunFixture {};

TEST_F(MemorySectionTest, FirstRequestCarriesTheMemorySection)
{
    chats::LocalMessage question;
    question.id = "u1";
    question.role = "user";
    question.content = "Здравствуй";
    make_chat("c1", std::nullopt, {question});
    auto services = fakes.make(make_run_body(production_loop_seams(harness.app().timing(), &harness.app().runtime())));
    // Only the extensions come from the production set; the model stays fake, so its requests can
    // be read back.
    services->extensions = make_production_services(harness.app())->extensions;
    agent().set_services(services);

    const std::string abouts[] = {"Я — Ира.", "Я — Ира, пишу на Rust."};
    for (std::size_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(abouts[index]);
        ASSERT_TRUE(harness.invoke("memory_set_about", Json{{"text", abouts[index]}}).ok());
        fakes.model->add_turn({llm::StreamEvent(llm::event::Delta{"Привет"}), llm::StreamEvent(llm::event::Done{})});
        ASSERT_TRUE(start("c1", "m" + std::to_string(index)).ok());
        // Events and requests pile up over both rounds, so round 0 waits for one end and round 1
        // for two.
        ASSERT_TRUE(wait_for("end", index + 1));
        auto requests = fakes.model->requests();
        ASSERT_EQ(requests.size(), index + 1);
        std::string body = requests.back().dump();
        EXPECT_NE(body.find(abouts[index]), std::string::npos) << body;
        if (index == 1) {
            // dump() writes a line break inside a string as a backslash and an n, so the needle
            // ends in those two characters.
            EXPECT_EQ(body.find(abouts[0] + "\\n"), std::string::npos) << body;
        }
    }
}

}  // namespace
}  // namespace kavra::agent
