// The terminal panel in the real program: Ctrl+J opens a shell on a real terminal, a command
// typed into it runs there, and its output is drawn on the panel's screen.

#include "web/web_driver.hpp"
#include "web/x_display.hpp"

#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

// The words of a text. A selection taken from the screen comes back with its rows joined by
// blanks rather than line breaks, so a row's text is found among the words.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// The command names of a process's children.
std::vector<std::string> child_commands(pid_t parent)
{
    std::vector<std::string> out;
    std::istringstream in(command_output("ps -o comm= --ppid " + std::to_string(parent) + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class TerminalProgramTest : public WebProgramTest {};

TEST_F(TerminalProgramTest, ACommandTypedIntoTheTerminalShowsItsOutput)
{
    ScriptedHttpServer model;
    seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
          {"settings_set", Json{{"patch", Json{{"theme", "light"}, {"shortcut", false}}}}}});
    // The shell the terminal starts is the user's; one without start-up files of this machine.
    ScopedVariable shell("SHELL", "/bin/sh");
    start();
    wait_for_page("light");
    wait_for_still_screen();
    Json boxes = locate(Json::object(),
                        Json::array({Json{{"wait", "textarea"}},
                                     Json{{"press", "Control+j"}},
                                     Json{{"box", ".terminal-view[data-active]"}}}),
                        "light", Json::array({"terminal"}));
    ASSERT_EQ(boxes.size(), 1u);
    const Json& view = boxes[0];
    const double left = view["x"].get<double>();
    const double top = view["y"].get<double>();
    const double right = left + view["width"].get<double>();
    const double bottom = top + view["height"].get<double>();

    key("ctrl+j");
    // The shell runs as the program's child; the page takes keys once it has learnt of it.
    ASSERT_TRUE(eventually([&] {
        auto children = child_commands(program().pid());
        return std::find(children.begin(), children.end(), "sh") != children.end();
    })) << log();
    wait_for_still_screen();

    // What the screen shows is read as a user copies it: a mouse selection over the whole
    // screen, which xterm hands to the display's PRIMARY selection. The command line itself
    // holds "kavra-$((6*7))"; only the shell's output is the word "kavra-42".
    std::string shown;
    auto output_shown = [&] {
        drag(left + 4, top + 2, right - 4, bottom - 4);
        shown = primary_selection();
        auto shown_words = words(shown);
        return std::find(shown_words.begin(), shown_words.end(), "kavra-42") != shown_words.end();
    };
    type("echo kavra-$((6*7))");
    key("Return");
    const bool seen = eventually(output_shown, std::chrono::seconds(20));
    screenshot("terminal-output-light");
    EXPECT_TRUE(seen) << "the terminal shows:\n" << shown << "\nprogram log:\n" << log();
    EXPECT_NE(shown.find("echo kavra-$((6*7))"), std::string::npos) << shown;
    EXPECT_EQ(program().stop(), 0) << log();
}

}  // namespace
}  // namespace kavra::test
