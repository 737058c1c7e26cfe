// Picture generation in the real program against a scripted site (KAVRA_SITE, so the test
// build's switched-on program with the real pages): the picture kind chosen in the composer
// posts the message to the site's conversation, the message's event stream ends with a picture,
// and the picture is downloaded into the chat's answer and drawn.

#include "web/web_driver.hpp"

#include "support/scripted_http_server.hpp"

namespace kavra::test {
namespace {

// The same account is used twice: the scripted site returns it from /api/auth/me, and the
// credentials file holds it as the signed-in user, so the two agree.
const Json site_user = {{"id", "u-1001"}, {"name", "Анна"},       {"login", "anna"},
                        {"avatar", nullptr}, {"balance", 412.5}, {"billing_free", false}};

// One model of kind image and one of kind chat. With a single image entry, the model expected in
// the posted message is unambiguous: choosing the picture kind has to lead to z-image-turbo, not
// to the chat model.
Json site_models()
{
    return Json::array(
        {Json{{"id", "z-image-turbo"}, {"label", "Z-Image Turbo"}, {"vendor", "Tongyi"}, {"kind", "image"}, {"state", "ok"},
              {"caps", Json::object()}, {"price", Json{{"unit", "image"}, {"per_unit", 2}}}},
         Json{{"id", "ark/doubao-seed-2-1-pro-260915"}, {"label", "Seed 2.1 Pro"}, {"vendor", "ByteDance"}, {"kind", "chat"},
              {"state", "ok"}, {"caps", Json::object()}, {"price", Json{{"unit", "tokens"}, {"in", 40}, {"out", 160}}},
              {"context", 131072}}});
}

class MediaProgramTest : public WebProgramTest {};

TEST_F(MediaProgramTest, APictureAskedForOnTheSiteLandsInTheChat)
{
    // A PNG of one flat colour, so the picture can later be recognised on the screen by counting
    // pixels of that colour. Empty output means that convert produced nothing, and the test stops
    // there.
    const std::string picture = command_output("convert -size 320x200 xc:'" + std::string(marker_colour) + "' png:-");
    ASSERT_FALSE(picture.empty());
    ScriptedHttpServer site([picture](const RecordedRequest& request, std::size_t) {
        // The query is cut off before matching. Without a '?' find gives npos, and substr then
        // keeps the whole target.
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (request.method == "GET" && path == "/api/auth/me")
            return ScriptedReply::json(200, Json{{"user", site_user}}.dump());
        if (request.method == "GET" && path == "/api/models")
            return ScriptedReply::json(200, Json{{"models", site_models()}}.dump());
        if (request.method == "POST" && path == "/api/conversations")
            return ScriptedReply::json(200, R"({"id":"c1"})");
        // The ids chain the requests together: c1 from the previous reply is in this path, m1 from
        // this one names the event stream, and F1 from the stream names the file.
        if (request.method == "POST" && path == "/api/conversations/c1/messages")
            return ScriptedReply::json(200, R"({"assistant_message":{"id":"m1"}})");
        if (request.method == "GET" && path == "/api/messages/m1/events") {
            Json status = {{"type", "status"}, {"data", "В очереди"}};
            Json part = {{"type", "image"}, {"file_id", "F1"}, {"mime", "image/png"}};
            Json done = {{"type", "done"}, {"data", Json{{"status", "done"}, {"content", ""}, {"parts", Json::array({part})}}}};
            // Two server-sent events, each closed by its blank line. The last one has empty
            // content and a single image part, so the answer consists of the picture alone.
            return ScriptedReply::sse({"data: " + status.dump() + "\n\n", "data: " + done.dump() + "\n\n"});
        }
        if (request.method == "GET" && path == "/api/files/F1")
            return ScriptedReply::text(200, picture, "image/png");
        return ScriptedReply::json(404, R"({"error":"не найдено"})");
    });
    // Set before start() so that the launched program finds the scripted site's address in its
    // environment.
    ScopedVariable address("KAVRA_SITE", site.base() + "/");
    use_test_switches();
    seed({{"settings_set", Json{{"patch", Json{{"theme", "light"}, {"shortcut", false}}}}}});
    // Signed in: the session the program restores from its credentials.
    write_file(data_dir() / ".credentials.json",
               Json{{"kavra", Json{{"token", "test-token-0123456789abcdef"}, {"user", site_user}}}, {"providers", Json::object()}}
                   .dump());

    start();
    wait_for_page("light");
    wait_for_still_screen();
    const std::string input = "[data-testid=composer-input]";
    // Four steps give two boxes, as only the "box" steps report one. The input is measured after
    // the click on the picture kind, so its place is right for the composer as it looks with that
    // kind chosen.
    Json boxes = locate(Json::object(),
                        Json::array({Json{{"wait", input}},
                                     Json{{"box", "[role=radiogroup][aria-label='Что делаем'] [role=radio]:has-text('Картинка')"}},
                                     Json{{"click", "[role=radiogroup][aria-label='Что делаем'] [role=radio]:has-text('Картинка')"}},
                                     Json{{"box", input}}}),
                        "light", Json::array({"media"}));
    ASSERT_EQ(boxes.size(), 2u);

    // The same order as in the steps above: boxes[1] holds only once the picture kind is chosen
    // and the page has redrawn.
    click(boxes[0]);
    wait_for_still_screen();
    click(boxes[1]);
    type("синий квадрат");
    key("Return");

    // Gives null until the message is posted. A body that does not parse becomes a discarded
    // value, which is not an object either, so the wait below goes on.
    auto posted = [&]() -> Json {
        for (const auto& request : site.requests()) {
            if (request.method == "POST" && request.target == "/api/conversations/c1/messages")
                return Json::parse(request.body, nullptr, false);
        }
        return Json();
    };
    // The result is kept and asserted later, so that the screenshot and the list of requests exist
    // for a failed run too.
    const bool sent = eventually([&] { return posted().is_object(); });
    screenshot("media-sent-light");
    std::string asked;
    for (const auto& request : site.requests())
        asked += request.method + " " + request.target + "\n";
    ASSERT_TRUE(sent) << "the site was asked:\n" << asked << log();
    EXPECT_EQ(posted().value("content", ""), "синий квадрат") << posted().dump();
    EXPECT_EQ(posted().value("model", ""), "z-image-turbo") << posted().dump();

    // The answer is written into the chat with the downloaded picture.
    auto answer = [&]() -> Json {
        for (const auto& chat : chats()) {
            for (const auto& message : chat["messages"]) {
                if (message.value("role", "") == "assistant" && message.value("status", "") == "done")
                    return message;
            }
        }
        return Json();
    };
    ASSERT_TRUE(eventually([&] { return answer().is_object(); })) << log();
    ASSERT_EQ(answer().value("attachments", Json::array()).size(), 1u) << answer().dump();
    // At full size the picture covers 320 × 200 = 64000 pixels. The threshold leaves room for
    // scaling: drawn at 100 × 62 it still passes with 6200, while at 80 × 50 it fails with 4000.
    const bool drawn = eventually([&] { return screen_pixels(marker_colour) >= 5000; });
    screenshot("media-picture-light");
    EXPECT_TRUE(drawn) << screen_pixels(marker_colour) << " pixels of the site's picture\n" << log();
    EXPECT_EQ(program().stop(), 0) << log();
}

}  // namespace
}  // namespace kavra::test
