// The settings dialog in the real program: what its controls change lands in the stored files
// (settings.json, providers.json, .credentials.json, mcp.json), the desktop shell's own flag
// survives the page's patches, a provider added by hand is asked for its models with the typed
// key, and an MCP server added through the form is started and listed with its tools.

#include "web/web_driver.hpp"

#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

constexpr const char* composer = "textarea";
constexpr const char* provider_dialog = "[role=dialog][aria-label='Провайдер']";
constexpr const char* mcp_dialog = "[role=dialog][aria-label='MCP-сервер']";
// In the light theme: the border of a focused text field (and of a shortcut waiting for its
// keys), and the background of the chosen section in the dialog's column.
constexpr const char* focus_border = "#C9CACC";
constexpr const char* chosen_background = "#E6E7E8";
// In the light theme: the dot of a connected MCP server, the red of an error text, and the
// muted ink of secondary lines (an MCP server's tool names).
constexpr const char* connected_dot = "#1A7F37";
constexpr const char* error_ink = "#B42318";
constexpr const char* muted_ink = "#939598";

// The reference "everything" MCP server of the test peers (installed by scripts/setup).
std::filesystem::path everything_server()
{
    return std::filesystem::path(KAVRA_TEST_SOURCE_DIR) / "peers/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// The ids the scripted provider lists, in the shuffled order of the mock's own provider.
std::vector<std::string> listed_model_ids()
{
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "model-%02d", (i * 7) % 20 + 1);
        ids.emplace_back(id);
    }
    return ids;
}

class SettingsProgramTest : public WebProgramTest {
protected:
    Json stored(const char* file) { return Json::parse(read_all(data_dir() / file), nullptr, false); }
    Json stored_settings() { return stored("settings.json"); }

    // Seeds the light theme and the shell's flag that the first close of the window sets; the
    // flag goes into the file itself, as the shell writes it, not through the page's command.
    // Returns the answers of the settings command and of `more`.
    std::vector<Json> seed_settings(std::vector<std::pair<std::string, Json>> more = {})
    {
        // The quick-question keys stay off: the window manager here owns Alt+Space, and the
        // refusal's notice would move the rows the locator measured without it.
        more.insert(more.begin(), {"settings_set", Json{{"patch", Json{{"theme", "light"}, {"shortcut", false}}}}});
        auto seeded = seed(more);
        Json file = stored_settings();
        EXPECT_TRUE(file.is_object()) << read_all(data_dir() / "settings.json");
        file["trayHintShown"] = true;
        write_file(data_dir() / "settings.json", file.dump(2));
        std::vector<Json> results;
        for (const auto& answer : seeded)
            results.push_back(answer.value("result", Json()));
        return results;
    }

    // Starts the program and waits for its main page, whose size the locator needs.
    void show_page()
    {
        start();
        wait_for_page("light");
        wait_for_still_screen();
    }

    // Ctrl+, opens the dialog on "Общие": its button in the column turns the chosen one.
    void open_settings()
    {
        ASSERT_TRUE(general_button_.is_object()) << "locate the settings first";
        const long area = static_cast<long>(general_button_["width"].get<double>() * general_button_["height"].get<double>());
        key("ctrl+comma");
        ASSERT_TRUE(eventually([&] { return box_pixels(general_button_, chosen_background) >= area / 3; }))
            << box_pixels(general_button_, chosen_background) << " of " << area;
        wait_for_still_screen();
    }

    // The same screen on the mock: its settings and providers, the settings opened the same way
    // (`extra` holds more of the mock's answers). Returns the boxes of `steps`.
    Json locate_in_settings(const Json& settings, const Json& providers, Json steps, const Json& extra = Json::object())
    {
        Json scenario = {{"settings_get", Json{{"value", settings}}}, {"providers_list", Json{{"value", providers}}}};
        scenario.update(extra);
        steps.insert(steps.begin(), Json{{"box", "button[data-section='general']"}});
        steps.insert(steps.begin(), Json{{"press", "Control+Comma"}});
        steps.insert(steps.begin(), Json{{"wait", composer}});
        Json boxes = locate(scenario, steps);
        if (boxes.empty())
            return boxes;
        general_button_ = boxes[0];
        boxes.erase(boxes.begin());
        return boxes;
    }

    bool settings_hold(const Json::json_pointer& at, const Json& value)
    {
        Json settings = stored_settings();
        return settings.is_object() && settings.contains(at) && settings[at] == value;
    }

    void expect_tray_flag_kept()
    {
        EXPECT_TRUE(settings_hold("/trayHintShown"_json_pointer, true)) << stored_settings().dump();
    }

    // Clicks `box` until `shown` holds. A click can reach the page well after xdotool sent it
    // (keys typed meanwhile go where the focus was), so what a click does is waited for before
    // the next step; only clicks that may safely come twice go through here, the page may drop
    // one that comes with the pointer's motion.
    void click_until(const Json& box, const std::function<bool()>& shown)
    {
        bool done = false;
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            click(box);
            done = eventually(shown, std::chrono::seconds(10));
        }
        ASSERT_TRUE(done) << "the click at " << box.dump() << " showed nothing";
    }

    // Opens a section from its button in the dialog's column: the button turns the chosen one.
    void open_section(const Json& button)
    {
        const long area = static_cast<long>(button["width"].get<double>() * button["height"].get<double>());
        click_until(button, [&] { return box_pixels(button, chosen_background) >= area / 3; });
        wait_for_still_screen();
    }

    // Types into the text field in `box` once its focus border shows; the keys are all drawn
    // before anything else goes on.
    void fill(const Json& box, const std::string& text)
    {
        ASSERT_TRUE(box.is_object()) << box.dump();
        const long edge = static_cast<long>(box["width"].get<double>()) / 2;
        click_until(box, [&] { return box_pixels(box, focus_border, 4) >= edge; });
        type(text);
        wait_for_still_screen();
    }

    // The colour of one pixel of the main window, "#RRGGBB" in upper case.
    std::string pixel_at(int x, int y)
    {
        std::string out = command_output("import -silent -window " + main_window() + " miff:- 2>/dev/null | convert - -depth 8 -format '#%[hex:u.p{"
                                         + std::to_string(x) + "," + std::to_string(y) + "}]' info:- 2>/dev/null");
        return out.substr(0, 7);
    }

private:
    Json general_button_;
};

TEST_F(SettingsProgramTest, AppearanceChoicesReachTheStoreAndKeepTheShellFlag)
{
    ScriptedHttpServer model;
    auto seeded = seed_settings({{"provider_save", Json{{"provider", local_provider(model.base())}}}});
    const Json& settings = seeded[0];
    show_page();
    const bool reasoning = settings.value("showReasoning", true);
    const int font = settings.value("codeFontSize", 13);
    ASSERT_EQ(font, 13) << settings.dump();

    Json boxes = locate_in_settings(settings, Json::array({seeded[1]}),
                                    Json::array({Json{{"box", "button[role=switch][aria-label='Рассуждения']"}},
                                                 Json{{"box", "button[data-section='appearance']"}},
                                                 Json{{"click", "button[data-section='appearance']"}},
                                                 Json{{"box", "[aria-label='Тема'] button:has-text('Тёмная')"}},
                                                 Json{{"box", "[aria-label='Размер шрифта кода'] button[aria-label='Больше']"}},
                                                 Json{{"box", "h2.settings-heading"}}}));
    ASSERT_EQ(boxes.size(), 5u);
    open_settings();
    screenshot("settings-general-light");

    // A switch of "Общие" patches its one key.
    click(boxes[0]);
    ASSERT_TRUE(eventually([&] { return settings_hold("/showReasoning"_json_pointer, !reasoning); })) << stored_settings().dump();

    open_section(boxes[1]);
    click(boxes[2]);
    ASSERT_TRUE(eventually([&] { return settings_hold("/theme"_json_pointer, "dark"); })) << stored_settings().dump();
    wait_for_still_screen();
    click(boxes[3]);
    ASSERT_TRUE(eventually([&] { return settings_hold("/codeFontSize"_json_pointer, font + 1); })) << stored_settings().dump();
    wait_for_still_screen();
    click(boxes[3]);
    ASSERT_TRUE(eventually([&] { return settings_hold("/codeFontSize"_json_pointer, font + 2); })) << stored_settings().dump();
    wait_for_still_screen();
    screenshot("settings-appearance-dark");

    // Where the dialog's heading was, the page's own background shows once Escape closed it.
    const int x = static_cast<int>(boxes[4]["x"].get<double>() + boxes[4]["width"].get<double>() / 2);
    const int y = static_cast<int>(boxes[4]["y"].get<double>() + boxes[4]["height"].get<double>() / 2);
    EXPECT_NE(pixel_at(x, y), "#231F20");
    key("Escape");
    EXPECT_TRUE(eventually([&] { return pixel_at(x, y) == "#231F20"; })) << pixel_at(x, y);
    wait_for_still_screen();
    screenshot("settings-closed-dark");
    expect_tray_flag_kept();
    EXPECT_EQ(program().stop(), 0) << log();
    expect_tray_flag_kept();
}

TEST_F(SettingsProgramTest, CapturedShortcutIsStoredAndResetRemovesIt)
{
    ScriptedHttpServer model;
    auto seeded = seed_settings({{"provider_save", Json{{"provider", local_provider(model.base())}}}});
    show_page();
    const Json providers = Json::array({seeded[1]});
    const std::string find_keys = "button[data-binding='find']";
    Json boxes = locate_in_settings(seeded[0], providers,
                                    Json::array({Json{{"box", "button[data-section='shortcuts']"}},
                                                 Json{{"click", "button[data-section='shortcuts']"}},
                                                 Json{{"box", find_keys}}}));
    ASSERT_EQ(boxes.size(), 2u);
    // "Сбросить" shows beside keys of the user's own.
    Json own = seeded[0];
    own["keybindings"] = Json{{"find", "CmdOrCtrl+Shift+F"}};
    Json reset = locate_in_settings(own, providers,
                                    Json::array({Json{{"click", "button[data-section='shortcuts']"}},
                                                 Json{{"box", ".setting-row:has(" + find_keys + ") button:has-text('Сбросить')"}}}));
    ASSERT_EQ(reset.size(), 1u);
    open_settings();

    open_section(boxes[0]);
    // The shortcut waits for its keys: its button gets the strong border.
    const long edge = static_cast<long>(boxes[1]["width"].get<double>()) / 2;
    click(boxes[1]);
    ASSERT_TRUE(eventually([&] { return box_pixels(boxes[1], focus_border, 2) >= edge; }));
    wait_for_still_screen();
    screenshot("settings-shortcut-capture-light");
    key("ctrl+shift+f");
    ASSERT_TRUE(eventually([&] { return settings_hold("/keybindings/find"_json_pointer, "CmdOrCtrl+Shift+F"); }))
        << stored_settings().dump();
    wait_for_still_screen();
    screenshot("settings-shortcut-own-light");

    click(reset[0]);
    ASSERT_TRUE(eventually([&] {
        Json settings = stored_settings();
        return settings.is_object() && !settings.contains("/keybindings/find"_json_pointer);
    })) << stored_settings().dump();
    expect_tray_flag_kept();
    EXPECT_EQ(program().stop(), 0) << log();
}

TEST_F(SettingsProgramTest, ProviderAddedByAddressListsModelsWithTheTypedKey)
{
    const auto ids = listed_model_ids();
    Json listed = Json::array();
    for (const auto& id : ids)
        listed.push_back(Json{{"id", id}, {"object", "model"}, {"owned_by", "test"}});
    ScriptedHttpServer model(answering_titles("Тестовый чат", [listed](const RecordedRequest& request, std::size_t) {
        if (request.method == "GET" && request.target == "/v1/models")
            return ScriptedReply::json(200, Json{{"object", "list"}, {"data", listed}}.dump());
        return ScriptedReply::json(404, R"({"error":{"message":"not here"}})");
    }));
    const std::string base = model.base() + "/v1";
    auto seeded = seed_settings();

    show_page();
    // The mock answers the list the server gives, so the editor grows to the same height.
    Json answered = Json::array();
    for (const auto& id : ids)
        answered.push_back(Json{{"id", id}, {"name", nullptr}, {"vision", false}, {"reasoning", false}});
    const std::string dialog = provider_dialog;
    Json boxes = locate_in_settings(
        seeded[0], Json::array(),
        Json::array({Json{{"box", "button[data-section='models']"}},
                     Json{{"click", "button[data-section='models']"}},
                     Json{{"box", ".settings-content button:has-text('Добавить провайдера')"}},
                     Json{{"click", ".settings-content button:has-text('Добавить провайдера')"}},
                     Json{{"box", dialog + " button:has-text('Свой адрес')"}},
                     Json{{"click", dialog + " button:has-text('Свой адрес')"}},
                     Json{{"box", dialog + " input[aria-label='Название']"}},
                     Json{{"fill", dialog + " input[aria-label='Название']"}, {"text", "Локальный"}},
                     Json{{"box", dialog + " input[aria-label='Адрес (Base URL)']"}},
                     Json{{"fill", dialog + " input[aria-label='Адрес (Base URL)']"}, {"text", base}},
                     Json{{"box", dialog + " input[aria-label='Ключ API']"}},
                     Json{{"fill", dialog + " input[aria-label='Ключ API']"}, {"text", "sk-test-1234"}},
                     Json{{"box", dialog + " button:has-text('Загрузить список')"}},
                     Json{{"click", dialog + " button:has-text('Загрузить список')"}},
                     Json{{"wait", dialog + " [role=listbox]"}},
                     Json{{"box", dialog + " button.btn-primary:has-text('Добавить провайдера')"}}}),
        Json{{"provider_models", Json{{"value", answered}}}});
    ASSERT_EQ(boxes.size(), 8u);
    open_settings();

    open_section(boxes[0]);
    // The editor's dimmed backdrop covers the dialog's column (the editor's own border, of the
    // same colour, may cross the button).
    const long column = box_pixels(boxes[0], chosen_background);
    click(boxes[1]);
    ASSERT_TRUE(eventually([&] { return box_pixels(boxes[0], chosen_background) < column / 10; }))
        << box_pixels(boxes[0], chosen_background) << " of " << column;
    wait_for_still_screen();
    click(boxes[2]);
    wait_for_still_screen();
    fill(boxes[3], "Локальный");
    fill(boxes[4], base);
    fill(boxes[5], "sk-test-1234");
    screenshot("settings-provider-form-light");
    click(boxes[6]);

    auto listing = [&]() -> std::optional<RecordedRequest> {
        for (const auto& request : model.requests()) {
            if (request.target == "/v1/models")
                return request;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return listing().has_value(); })) << log();
    EXPECT_EQ(listing()->header("authorization"), "Bearer sk-test-1234");
    wait_for_still_screen();
    screenshot("settings-provider-loaded-light");
    click(boxes[7]);

    // The provider is stored with the first eight models by sorted id and no key; the key is
    // in the credentials file alone.
    auto saved = [&]() -> Json {
        Json providers = stored("providers.json");
        const Json& list = providers.is_object() ? providers.value("providers", Json::array()) : providers;
        for (const auto& entry : list.is_array() ? list : Json::array()) {
            if (entry.is_object() && entry.value("name", "") == "Локальный")
                return entry;
        }
        return Json();
    };
    ASSERT_TRUE(eventually([&] { return saved().is_object(); })) << read_all(data_dir() / "providers.json") << log();
    Json provider = saved();
    EXPECT_EQ(provider.value("baseUrl", ""), base) << provider.dump();
    EXPECT_EQ(provider.value("format", ""), "openai") << provider.dump();
    EXPECT_FALSE(provider.contains("apiKey")) << provider.dump();
    std::vector<std::string> chosen;
    for (const auto& entry : provider.value("models", Json::array()))
        chosen.push_back(entry.value("id", ""));
    auto first = ids;
    std::sort(first.begin(), first.end());
    first.resize(8);
    EXPECT_EQ(chosen, first) << provider.dump();
    EXPECT_EQ(read_all(data_dir() / "providers.json").find("sk-test-1234"), std::string::npos)
        << read_all(data_dir() / "providers.json");
    // The provider's record is written before its key.
    EXPECT_TRUE(eventually([&] { return read_all(data_dir() / ".credentials.json").find("sk-test-1234") != std::string::npos; }))
        << read_all(data_dir() / ".credentials.json");
    wait_for_still_screen();
    screenshot("settings-provider-added-light");
    expect_tray_flag_kept();
    EXPECT_EQ(program().stop(), 0) << log();
}

TEST_F(SettingsProgramTest, McpServerAddedThroughTheFormIsStoredAndConnects)
{
    if (!std::filesystem::exists(std::filesystem::path(KAVRA_TEST_SOURCE_DIR) / "peers/mcp/node_modules"))
        GTEST_SKIP() << "the reference MCP servers are not installed: run scripts/setup";
    ASSERT_TRUE(std::filesystem::exists(everything_server())) << everything_server();
    ScriptedHttpServer model;
    auto seeded = seed_settings({{"provider_save", Json{{"provider", local_provider(model.base())}}}});
    show_page();
    const Json providers = Json::array({seeded[1]});
    const std::string dialog = mcp_dialog;
    Json boxes = locate_in_settings(seeded[0], providers,
                                    Json::array({Json{{"box", "button[data-section='mcp']"}},
                                                 Json{{"click", "button[data-section='mcp']"}},
                                                 Json{{"box", ".settings-content button:has-text('Добавить сервер')"}},
                                                 Json{{"click", ".settings-content button:has-text('Добавить сервер')"}},
                                                 Json{{"box", dialog + " input[aria-label='Имя']"}},
                                                 Json{{"box", dialog + " input[aria-label='Команда']"}},
                                                 Json{{"box", dialog + " input[aria-label='Аргументы через пробел']"}},
                                                 Json{{"box", dialog + " button.btn-primary:has-text('Сохранить')"}}}),
                                    Json{{"mcp_list", Json{{"value", Json::array()}}}});
    ASSERT_EQ(boxes.size(), 6u);
    // The list once the server runs: one row of the user's own, its tool names under its line.
    const std::string row = ".mcp-row[data-server='everything']";
    Json connected = {{"name", "everything"},
                      {"kind", "stdio"},
                      {"source", "user"},
                      {"enabled", true},
                      {"state", "connected"},
                      {"error", nullptr},
                      {"toolCount", 2},
                      {"tools", Json::array({"echo", "get-sum"})},
                      {"trusted", true},
                      {"changed", false},
                      {"config", Json{{"command", "node"}, {"args", Json::array({everything_server().string(), "stdio"})}}}};
    Json listed = locate_in_settings(seeded[0], providers,
                                     Json::array({Json{{"click", "button[data-section='mcp']"}},
                                                  Json{{"box", row + " > span"}},
                                                  Json{{"box", row + " button > div:nth-child(3)"}},
                                                  Json{{"box", row + " > button"}}}),
                                     Json{{"mcp_list", Json{{"value", Json::array({connected})}}}});
    ASSERT_EQ(listed.size(), 3u);
    open_settings();

    open_section(boxes[0]);
    screenshot("settings-mcp-empty-light");
    // The editor's dimmed backdrop covers the dialog's column.
    const long column = box_pixels(boxes[0], chosen_background);
    click(boxes[1]);
    ASSERT_TRUE(eventually([&] { return box_pixels(boxes[0], chosen_background) < column / 10; }))
        << box_pixels(boxes[0], chosen_background) << " of " << column;
    wait_for_still_screen();
    fill(boxes[2], "everything");
    fill(boxes[3], "node");
    fill(boxes[4], everything_server().string() + " stdio");
    // The page may still be taking the typed keys when xdotool returns: under load the save
    // could otherwise come before the last of them.
    wait_for_still_screen();
    screenshot("settings-mcp-form-light");
    click(boxes[5]);

    // The user's file holds the server as the form built it.
    auto saved = [&]() -> Json {
        Json file = stored("mcp.json");
        if (!file.is_object() || !file.contains("/mcpServers/everything"_json_pointer))
            return Json();
        return file["mcpServers"]["everything"];
    };
    ASSERT_TRUE(eventually([&] { return saved().is_object(); })) << read_all(data_dir() / "mcp.json") << log();
    Json entry = saved();
    EXPECT_EQ(entry.value("command", ""), "node") << entry.dump();
    EXPECT_EQ(entry.value("args", Json()), Json::array({everything_server().string(), "stdio"})) << entry.dump();
    EXPECT_FALSE(entry.value("disabled", false)) << entry.dump();

    // The list reads again while the server connects: its dot turns the connected green
    // ("Подключён", with the tool count on the same line), its tool names show under it, and
    // no error text does.
    const bool shown = eventually([&] { return box_pixels(listed[0], connected_dot, 2) >= 8; }, std::chrono::seconds(30));
    screenshot("settings-mcp-listed-light");
    ASSERT_TRUE(shown) << box_pixels(listed[0], connected_dot, 2) << log();
    wait_for_still_screen();
    EXPECT_GE(box_pixels(listed[1], muted_ink, 4), 20) << "no tool names under the server's line";
    EXPECT_EQ(box_pixels(listed[2], error_ink), 0) << "an error shows under the server's name";
    screenshot("settings-mcp-connected-light");
    expect_tray_flag_kept();
    EXPECT_EQ(program().stop(), 0) << log();
}

}  // namespace
}  // namespace kavra::test
