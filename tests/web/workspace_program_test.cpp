// The project pane in the real program, on a real git repository that the test makes: a change
// is staged and committed from the Git tab, a branch is made from its switcher, and a PDF of the
// project opens in its frame from the Files tab.

#include "web/web_driver.hpp"

#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

// A one-page PDF whose page is one filled rectangle, with its cross-reference table counted.
std::string filled_pdf()
{
    const std::string content = "0.2 0.4 0.6 rg 0 0 400 300 re f\n";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 4 0 R /Resources << >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref)
        + "\n%%EOF\n";
    return pdf;
}

class WorkspaceProgramTest : public WebProgramTest {
protected:
    std::filesystem::path project() const { return home() / "proj"; }

    std::string git(const std::string& args)
    {
        std::string out = command_output("git -C " + shell_quoted(project().string()) + " " + args + " 2>&1");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // A repository with one commit (a read-me and the PDF) and one new file beside it.
    void make_project()
    {
        std::filesystem::create_directories(project());
        git("init -q -b main");
        git("config user.name Тест");
        git("config user.email test@example.com");
        write_file(project() / "README.md", "# Проект\n");
        write_file(project() / "doc.pdf", filled_pdf());
        git("add README.md doc.pdf");
        git("commit -q -m Начало");
        write_file(project() / "note.txt", "заметка\n");
    }

    Json chat_in_project() const
    {
        const std::int64_t at = 1760000000000;
        Json question = {{"id", "m1"}, {"role", "user"}, {"content", "Что в проекте?"}, {"status", "done"}, {"createdAt", at}};
        Json answer = {{"id", "m2"}, {"role", "assistant"}, {"content", "Файлы и git."}, {"status", "done"}, {"createdAt", at + 1}};
        return {{"id", "proj-chat"}, {"title", "Проект"}, {"providerId", "p1"}, {"model", "fake-model"},
                {"cwd", project().string()}, {"pinned", false}, {"createdAt", at}, {"updatedAt", at},
                {"messages", Json::array({question, answer})}};
    }

    // Clicks `box` until `done` holds: a click that comes with the pointer's motion may be lost,
    // and every click made here may safely come twice.
    void click_until(const Json& box, const std::function<bool()>& done)
    {
        bool held = false;
        for (int attempt = 0; attempt < 3 && !held; ++attempt) {
            click(box);
            held = eventually(done, std::chrono::seconds(10));
        }
        ASSERT_TRUE(held) << "the click at " << box.dump() << " did nothing\n" << log();
    }
};

TEST_F(WorkspaceProgramTest, GitTabStagesCommitsAndBranchesAndAPdfOpensInItsFrame)
{
    ScriptedHttpServer model;
    make_project();
    const std::string root = project().string();
    // Each batch runs its commands at once: the chat is stored before it is read back.
    auto stored = seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
                        {"settings_set", Json{{"patch", Json{{"theme", "light"}, {"shortcut", false}}}}},
                        {"local_chat_save", Json{{"chat", chat_in_project()}}}});
    auto seeded = seed({{"local_chats_list", Json::object()},
                        {"local_chat_get", Json{{"id", "proj-chat"}}},
                        {"git_status", Json{{"root", root}}},
                        {"fs_list", Json{{"path", root}}},
                        {"fs_read", Json{{"path", (project() / "doc.pdf").string()}}}});
    // The status once the new file is staged, for the mock to lay the commit box out.
    git("add note.txt");
    auto staged = seed({{"git_status", Json{{"root", root}}}});
    git("reset -q");
    auto result = [](const Json& answer) { return answer.value("result", Json()); };
    Json scenario = {{"providers_list", Json{{"value", Json::array({result(stored[0])})}}},
                     {"settings_get", Json{{"value", result(stored[1])}}},
                     {"local_chats_list", Json{{"value", result(seeded[0])}}},
                     {"local_chat_get", Json{{"value", result(seeded[1])}}},
                     {"git_status", Json{{"value", result(seeded[2])}}},
                     {"git_log", Json{{"value", Json::array()}}},
                     {"fs_list", Json{{"value", result(seeded[3])}}},
                     {"fs_read", Json{{"value", result(seeded[4])}}}};

    start();
    wait_for_page("light");
    wait_for_still_screen();

    const std::string row = "[data-chat-id='proj-chat'] .chat-row";
    const Json open_pane = Json::array({Json{{"wait", "textarea"}},
                                        Json{{"box", row}},
                                        Json{{"click", row}},
                                        Json{{"box", ".files-button"}},
                                        Json{{"click", ".files-button"}},
                                        Json{{"box", ".side-pane [data-tab='git']"}},
                                        Json{{"click", ".side-pane [data-tab='git']"}}});
    Json steps = open_pane;
    steps.push_back(Json{{"box", ".side-pane button:has-text('Подготовить всё')"}});
    Json changed = locate(scenario, steps);
    ASSERT_EQ(changed.size(), 4u);

    Json staged_scenario = scenario;
    staged_scenario["git_status"] = Json{{"value", result(staged[0])}};
    steps = open_pane;
    steps.push_back(Json{{"box", ".side-pane textarea"}});
    steps.push_back(Json{{"box", ".side-pane button.btn-primary:has-text('Коммит')"}});
    steps.push_back(Json{{"box", ".side-pane .branch-button"}});
    Json commit = locate(staged_scenario, steps);
    ASSERT_EQ(commit.size(), 6u);

    steps = open_pane;
    steps.push_back(Json{{"box", ".side-pane [data-tab='files']"}});
    steps.push_back(Json{{"click", ".side-pane [data-tab='files']"}});
    steps.push_back(Json{{"box", ".side-pane .tree-row:has-text('doc.pdf')"}});
    steps.push_back(Json{{"click", ".side-pane .tree-row:has-text('doc.pdf')"}});
    steps.push_back(Json{{"box", ".side-pane .pdf-frame"}});
    Json files = locate(scenario, steps);
    ASSERT_EQ(files.size(), 6u);

    // The chat opens from the sidebar, its pane from the header, the Git tab in the pane.
    click(changed[0]);
    wait_for_still_screen();
    click(changed[1]);
    wait_for_still_screen();
    click(changed[2]);
    wait_for_still_screen();
    screenshot("workspace-git-changes-light");

    click_until(changed[3], [&] { return git("diff --cached --name-only") == "note.txt"; });
    wait_for_still_screen();
    click(commit[3]);
    wait_for_still_screen();
    type("Заметка о проекте");
    wait_for_still_screen();
    screenshot("workspace-git-staged-light");
    click(commit[4]);
    ASSERT_TRUE(eventually([&] { return git("log -1 --format=%s") == "Заметка о проекте"; }))
        << git("log --oneline") << "\n" << log();
    EXPECT_EQ(git("status --porcelain"), "");
    wait_for_still_screen();

    // A name typed into the switcher's field that no branch has is made and switched to.
    click(commit[5]);
    wait_for_still_screen();
    type("feature");
    wait_for_still_screen();
    screenshot("workspace-git-branch-field-light");
    key("Return");
    ASSERT_TRUE(eventually([&] { return git("branch --show-current") == "feature"; })) << git("branch") << "\n" << log();
    EXPECT_EQ(git("log -1 --format=%s"), "Заметка о проекте");
    wait_for_still_screen();
    screenshot("workspace-git-branch-light");

    click(files[3]);
    wait_for_still_screen();
    click(files[4]);
    const bool drawn = eventually([&] { return box_pixels(files[5], marker_colour) >= 2000; });
    screenshot("workspace-pdf-light");
    EXPECT_TRUE(drawn) << box_pixels(files[5], marker_colour) << " pixels of the PDF's fill in its frame\n" << log();
    EXPECT_EQ(program().stop(), 0) << log();
}

}  // namespace
}  // namespace kavra::test
