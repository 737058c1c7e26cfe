// The remote-folder dialog in the real program against a real sshd on 127.0.0.1: an SSH host of
// the user's configuration is typed into the dialog, the folder on it is checked over ssh, and
// the chat's Files tab lists that folder, whose picture opens from the server.

#include "web/web_driver.hpp"

#include "support/remote/test_sshd.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

class RemoteProgramTest : public WebProgramTest {};

TEST_F(RemoteProgramTest, AnSshFolderChosenInTheDialogListsItsFiles)
{
    std::string why;
    TestSshd* sshd = shared_sshd(why);
    ASSERT_NE(sshd, nullptr) << why;
    const auto folder = sshd->home() / "work";
    std::filesystem::create_directories(folder);
    write_file(folder / "notes.md", "# Заметки\n");
    command_output("convert -size 240x160 xc:'" + std::string(marker_colour) + "' "
                   + shell_quoted((folder / "picture.png").string()));
    ASSERT_TRUE(std::filesystem::exists(folder / "picture.png"));

    // The host as a user names it in ~/.ssh/config. OpenSSH reads the configuration of the
    // password entry's home, not of HOME, so the program's ssh is a wrapper that names this one.
    const auto config = home() / ".ssh" / "config";
    write_file(config, "Host kavra-test\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd->port()) + "\n  User "
                           + sshd->user() + "\n" + read_all(sshd->client_config()));
    const auto tools = home() / "bin";
    write_file(tools / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + shell_quoted(config.string()) + " \"$@\"\n");
    std::filesystem::permissions(tools / "ssh", std::filesystem::perms::owner_all);
    ScopedVariable path("PATH", tools.string() + ":" + std::getenv("PATH"));

    ScriptedHttpServer model;
    auto seeded = seed({{"provider_save", Json{{"provider", local_provider(model.base())}}},
                        {"settings_set", Json{{"patch", Json{{"theme", "light"}, {"shortcut", false}}}}},
                        {"remote_check", Json{{"kind", "ssh"}, {"target", "kavra-test"}, {"path", folder.string()}}},
                        {"ssh_hosts", Json::object()}});
    auto result = [](const Json& answer) { return answer.value("result", Json()); };
    const std::string url = result(seeded[2]).value("url", "");
    ASSERT_FALSE(url.empty()) << seeded[2].dump();
    auto listed = seed({{"fs_list", Json{{"path", url}}}});

    start();
    wait_for_page("light");
    wait_for_still_screen();

    const std::string dialog = ".remote-dialog";
    const std::string open_folder = "[data-testid=folder-pill]";
    const std::string remote_item = "[role=menuitem]:has-text('Сервер (SSH) или контейнер…')";
    const std::string connect = dialog + " button:has-text('Подключиться')";
    const std::string picture = ".side-pane .tree-row:has-text('picture.png')";
    Json scenario = {{"providers_list", Json{{"value", Json::array({result(seeded[0])})}}},
                     {"settings_get", Json{{"value", result(seeded[1])}}},
                     {"remote_check", Json{{"value", result(seeded[2])}}},
                     {"ssh_hosts", Json{{"value", result(seeded[3])}}},
                     {"fs_list", Json{{"value", result(listed[0])}}}};
    Json boxes = locate(scenario, Json::array({Json{{"wait", "textarea"}},
                                               Json{{"box", open_folder}},
                                               Json{{"click", open_folder}},
                                               Json{{"box", remote_item}},
                                               Json{{"click", remote_item}},
                                               Json{{"box", dialog + " label:nth-of-type(2) input"}},
                                               Json{{"fill", dialog + " label:nth-of-type(1) input"}, {"text", "kavra-test"}},
                                               Json{{"fill", dialog + " label:nth-of-type(2) input"}, {"text", folder.string()}},
                                               Json{{"box", connect}},
                                               Json{{"click", connect}},
                                               Json{{"box", ".files-button"}},
                                               Json{{"click", ".files-button"}},
                                               Json{{"box", picture}},
                                               Json{{"click", picture}},
                                               Json{{"box", ".side-pane .pane-body"}}}));
    ASSERT_EQ(boxes.size(), 7u);

    click(boxes[0]);
    wait_for_still_screen();
    click(boxes[1]);
    wait_for_still_screen();
    // The host field has the focus; the folder field starts with the home folder's "~".
    // Each step waits for the page to take the last one's keys: under load a click can reach
    // the page before the keys typed ahead of it.
    type("kavra-test");
    wait_for_still_screen();
    click(boxes[2]);
    wait_for_still_screen();
    key("ctrl+a");
    type(folder.string());
    wait_for_still_screen();
    screenshot("remote-dialog-light");
    click(boxes[3]);
    // The dialog closes once the folder checked out over ssh, and a chat opens in it.
    wait_for_still_screen();
    screenshot("remote-connected-light");
    click(boxes[4]);
    wait_for_still_screen();
    screenshot("remote-files-light");
    click(boxes[5]);
    const bool shown = eventually([&] { return box_pixels(boxes[6], marker_colour, 4) >= 5000; });
    screenshot("remote-picture-light");
    EXPECT_TRUE(shown) << box_pixels(boxes[6], marker_colour, 4) << " pixels of the server's picture\n" << log();
    EXPECT_EQ(program().stop(), 0) << log();
}

}  // namespace
}  // namespace kavra::test
