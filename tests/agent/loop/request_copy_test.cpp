// The request copy of every step: old tool results, fetched pages and written files hidden to
// fit the context budget, images left out for a model without vision, the chat file untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/runtime/request_copy.hpp"
#include "core/url.hpp"
#include "support/agent/agent_dispatch_fixture.hpp"

namespace kavra::agent::request_copy_checks {
namespace {

using namespace llm::event;

std::string hidden_result(std::size_t chars)
{
    return "[результат скрыт, чтобы сберечь контекст: " + std::to_string(chars) +
           " символов — при необходимости выполни инструмент снова]";
}

std::string cyrillic(std::size_t letters)
{
    std::string out;
    for (std::size_t i = 0; i < letters; ++i)
        out += "ж";
    return out;
}

Json call(const std::string& id, const std::string& name, Json input)
{
    return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

Json result(const std::string& id, Json content)
{
    return Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}};
}

// One Read call and its result per text, ids r0, r1, … from `first`.
void add_results(std::vector<Json>& blocks, const std::vector<std::string>& texts, std::size_t first = 0)
{
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string id = "r" + std::to_string(first + i);
        blocks.push_back(call(id, "Read", Json{{"file_path", id + ".txt"}}));
        blocks.push_back(result(id, texts[i]));
    }
}

// The tool results of a request body in order: their text content, or the whole value written
// as JSON when it is not a text.
std::vector<std::string> result_texts(const Json& request)
{
    std::vector<std::string> out;
    for (const auto& message : request.at("messages")) {
        if (!message.contains("content") || !message["content"].is_array())
            continue;
        for (const auto& part : message["content"]) {
            if (part.value("type", "") != "tool_result")
                continue;
            const Json& content = part["content"];
            out.push_back(content.is_string() ? content.get<std::string>() : dump_compact(content));
        }
    }
    return out;
}

class RequestCopyTest : public kavra::test::AgentDispatchTest {
protected:
    RequestCopyTest() : AgentDispatchTest("Начни") {}

    // Replaces the chat with a question, an earlier answer of `blocks` and "Дальше", runs one
    // text turn and gives the request that was sent.
    Json run_over(const std::vector<Json>& blocks, std::optional<Json> options = std::nullopt,
                  const std::string& provider = "p")
    {
        chats::LocalChat chat;
        chat.meta.id = "c1";
        chat.meta.title = "t";
        chat.meta.cwd = project.path().string();
        chat.messages.push_back(message("u0", "user", "Начни", {}));
        chat.messages.push_back(message("a0", "assistant", "", blocks));
        chat.messages.push_back(message("u1", "user", "Дальше", {}));
        EXPECT_TRUE(store().save_chat(chat, std::nullopt));
        fakes.model->add_turn({Delta{"Ок"}, Done{"end_turn"}});
        ++runs_;
        EXPECT_TRUE(start(provider, std::move(options)).ok());
        EXPECT_TRUE(wait_for("end", runs_));
        EXPECT_EQ(fakes.model->calls(), runs_);
        return fakes.model->requests().back();
    }

    // The earlier answer's blocks as the chat file holds them after the run.
    std::vector<Json> stored_blocks()
    {
        for (auto& message : chat().messages)
            if (message.id == "a0")
                return message.blocks;
        ADD_FAILURE() << "no earlier answer in the chat";
        return {};
    }

private:
    static chats::LocalMessage message(std::string id, std::string role, std::string content, std::vector<Json> blocks)
    {
        chats::LocalMessage out;
        out.id = std::move(id);
        out.role = std::move(role);
        out.content = std::move(content);
        out.status = "done";
        out.blocks = std::move(blocks);
        return out;
    }

    std::size_t runs_ = 0;
};

TEST_F(RequestCopyTest, OldResultsAreHiddenOnlyWhileTheCopyIsOverBudget)
{
    struct Row {
        const char* name;
        std::vector<std::string> old_texts;     // results older than the newest six
        std::string newest;                     // each of the newest six
        std::vector<std::string> expected_old;  // the old ones as sent
    };
    const std::vector<Row> rows = {
        // The newest six (420,000 bytes) keep the copy above the budget whatever is hidden.
        {"200 bytes stay, 201 bytes and 101 Cyrillic letters (202 bytes) are hidden",
         {std::string(200, 'a'), std::string(201, 'b'), cyrillic(101)},
         std::string(70000, 'n'),
         {std::string(200, 'a'), hidden_result(201), hidden_result(101)}},
        {"ten results of 100,000 bytes: the four oldest are hidden, the newest six stay whole",
         std::vector<std::string>(4, std::string(100000, 'x')),
         std::string(100000, 'x'),
         std::vector<std::string>(4, hidden_result(100000))},
        // 550,000 bytes: two hidden results bring it below 400,000, and there it stops.
        {"hiding stops as soon as the copy fits",
         std::vector<std::string>(4, std::string(100000, 'x')),
         std::string(25000, 'n'),
         {hidden_result(100000), hidden_result(100000), std::string(100000, 'x'), std::string(100000, 'x')}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> newest(6, row.newest);
        std::vector<Json> blocks;
        add_results(blocks, row.old_texts);
        add_results(blocks, newest, row.old_texts.size());
        const std::vector<Json> saved = blocks;

        std::vector<std::string> expected = row.expected_old;
        expected.insert(expected.end(), newest.begin(), newest.end());
        EXPECT_EQ(result_texts(run_over(blocks)), expected);
        // Only the request was shrunk.
        EXPECT_EQ(stored_blocks(), saved);
    }
}

TEST_F(RequestCopyTest, WhatIsNotAPlainOldTextIsHandledByItsOwnRule)
{
    const std::vector<std::string> newest(6, std::string(70000, 'n'));
    const std::string page(300, 'p');
    const std::string list_text(300, 'l');
    const std::string file_body(2001, 'w');

    std::vector<Json> blocks;
    // A result whose content is a list, a fetched page, a written file: all older than the
    // newest six results.
    blocks.push_back(call("l1", "mcp__x__y", Json::object()));
    blocks.push_back(result("l1", Json::array({Json{{"type", "text"}, {"text", list_text}}})));
    blocks.push_back(Json{{"type", "server_tool_use"}, {"id", "srv1"}, {"name", "web_fetch"},
                          {"input", {{"url", "https://example.com/"}}}});
    blocks.push_back(Json{{"type", "web_fetch_tool_result"},
                          {"tool_use_id", "srv1"},
                          {"content",
                           {{"type", "web_fetch_result"},
                            {"url", "https://example.com/"},
                            {"content", {{"type", "document"},
                                         {"source", {{"type", "text"}, {"media_type", "text/plain"}, {"data", page}}}}}}}});
    blocks.push_back(call("w1", "Write", Json{{"file_path", "a.txt"}, {"content", file_body}}));
    blocks.push_back(result("w1", "Записан a.txt"));
    add_results(blocks, newest);
    const std::vector<Json> saved = blocks;

    const Json request = run_over(blocks);
    const std::string sent = dump_compact(request);
    const auto texts = result_texts(request);
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_NE(texts[0].find(list_text), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], "Записан a.txt");
    EXPECT_NE(sent.find("[текст страницы скрыт, чтобы сберечь контекст: 300 символов — при необходимости загрузи её "
                        "снова]"),
              std::string::npos);
    EXPECT_EQ(sent.find(page), std::string::npos);
    EXPECT_NE(sent.find("\"content\":\"[содержимое файла скрыто: 2001 символов]\""), std::string::npos);
    EXPECT_EQ(sent.find(file_body), std::string::npos);
    // The chat file keeps the page and the file's content.
    EXPECT_EQ(stored_blocks(), saved);
}

TEST_F(RequestCopyTest, TheBudgetFollowsTheContextWindow)
{
    // Below the default budget the request is the one an unlimited budget gives, byte for byte.
    std::vector<Json> forty;
    add_results(forty, std::vector<std::string>(40, std::string(5000, 'f')));
    const Json whole = run_over(forty);
    const Json unlimited = run_over(forty, Json{{"context", 100000000}});
    EXPECT_EQ(dump_compact(whole.at("messages")), dump_compact(unlimited.at("messages")));
    for (const auto& text : result_texts(whole))
        EXPECT_EQ(text, std::string(5000, 'f'));

    // Seven results of 10,000 bytes: above 50,000, below 400,000.
    std::vector<Json> seven;
    add_results(seven, std::vector<std::string>(7, std::string(10000, 's')));
    struct Row {
        const char* name;
        Json options;
        std::string oldest;
    };
    const std::vector<Row> rows = {
        {"window 16,000: budget 50,000", Json{{"context", 16000}}, hidden_result(10000)},
        {"option 8,000 stands for 128,000: budget 400,000", Json{{"context", 8000}}, std::string(10000, 's')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto texts = result_texts(run_over(seven, row.options));
        ASSERT_EQ(texts.size(), 7u);
        EXPECT_EQ(texts[0], row.oldest);
        EXPECT_EQ(texts[1], std::string(10000, 's'));
    }
}

TEST_F(RequestCopyTest, AModelWithoutVisionGetsNoScreenshot)
{
    llm::ProviderTarget target{*Url::parse("https://kavra.example/api/app/messages")};
    target.format = llm::ApiFormat::anthropic;
    target.exact = true;
    fakes.providers->add("kavra", target);

    const auto folder = store().attachments_dir();
    std::filesystem::create_directories(folder);
    const auto shot_path = folder / "shot.png";
    std::ofstream(shot_path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n0000", 12);
    const Json image{{"path", shot_path.string()}, {"name", "shot.png"}, {"mime", "image/png"}};

    struct Row {
        const char* name;
        std::string provider;
        Json meta;
        bool image_sent;
    };
    const std::vector<Row> rows = {
        {"a chat provider", "p", Json{{"action", "screenshot"}}, false},
        {"the service account, a picture it reads itself", "kavra", Json{{"picture", true}}, true},
        {"the service account, a screenshot", "kavra", Json{{"action", "screenshot"}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Json> blocks{call("c1", "Computer", Json{{"action", "screenshot"}}),
                                 Json{{"type", "tool_result"},
                                      {"tool_use_id", "c1"},
                                      {"content", "Снимок экрана"},
                                      {"meta", row.meta},
                                      {"image", image}}};
        const std::vector<Json> saved = blocks;
        const Json request = run_over(blocks, Json{{"vision", false}}, row.provider);
        const auto texts = result_texts(request);
        ASSERT_EQ(texts.size(), 1u);
        const std::string sent = dump_compact(request.at("messages"));
        if (row.image_sent) {
            EXPECT_EQ(texts[0], "Снимок экрана");
            EXPECT_NE(sent.find("\"type\":\"image\""), std::string::npos) << sent;
        } else {
            EXPECT_EQ(texts[0], "Снимок экрана\n[снимок не отправлен: эта модель не видит картинки]");
            EXPECT_EQ(sent.find("\"type\":\"image\""), std::string::npos) << sent;
        }
        EXPECT_EQ(stored_blocks(), saved);
    }
}

// The incremental measure of a run's working copy against a full pass, over the changes the
// answer goes through between requests: text streamed into the last block, a block taken back
// and replaced, a signature added to a finished thinking block, new blocks.
TEST(WorkingSizeTest, EqualsAFullPassAfterEveryChange)
{
    std::vector<llm::ChatMessage> history{
        {"user", "Привет", {}, {}},
        {"assistant", "", {}, {call("t1", "Read", Json{{"file_path", "a"}}),
                               Json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "abc"},
                                    {"meta", {{"lines", 1}}}}}},
        {"user", "Дальше", {}, {}},
    };
    WorkingSize size(history);
    std::vector<Json> answer;
    auto full = [&] {
        auto working = history;
        working.push_back(llm::ChatMessage{"assistant", "", {}, answer});
        return conversation_size_bytes(working);
    };
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(size.measure(answer), full());
    };

    check("empty answer");
    answer.push_back(Json{{"type", "thinking"}, {"thinking", "хм"}});
    check("thinking");
    answer.push_back(Json{{"type", "text"}, {"text", "Сейчас"}});
    check("text");
    answer.back()["text"] = "Сейчас прочитаю";
    check("text grew");
    answer[0]["signature"] = "sig";
    check("signature on a finished block");
    answer.pop_back();
    answer.push_back(Json{{"type", "thinking"}, {"thinking", "Сейчас"}});
    check("text taken back as reasoning");
    answer.push_back(call("t2", "Read", Json{{"file_path", "b"}}));
    answer.push_back(Json{{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", std::string(500, 'r')},
                          {"meta", {{"lines", 9}}}});
    check("a call and its result");
    answer.push_back(Json{{"type", "text"}, {"text", "Готово"}});
    answer[3]["content"] = "короче";
    size.changed(3);
    check("an earlier result replaced in place");
    answer.clear();
    check("blocks gone");
}

// Whether the working copy holds an image to leave out, kept step after step, against a full
// pass over the same conversation: an image in the history, one added to the answer, the last
// block gaining one, an image taken out of a block told changed, a picture the service reads,
// blocks gone.
TEST(ImagesToDropTest, EqualsAFullPassAfterEveryChange)
{
    const Json image{{"path", "/a/shot.png"}, {"name", "shot.png"}, {"mime", "image/png"}};
    auto shot = [&](const std::string& id, Json meta = Json::object()) {
        Json block = result(id, "Снимок экрана");
        block["image"] = image;
        if (!meta.empty())
            block["meta"] = std::move(meta);
        return block;
    };
    for (const bool service : {false, true}) {
        for (const bool history_image : {false, true}) {
            SCOPED_TRACE(std::string(service ? "service" : "a chat provider") +
                         (history_image ? ", an image in the history" : ""));
            std::vector<llm::ChatMessage> history{
                {"user", "Привет", {}, {}},
                {"assistant", "", {}, {call("h", "Computer", Json::object()), history_image ? shot("h") : result("h", "ok")}},
            };
            ImagesToDrop images(history, service);
            std::vector<Json> answer;
            auto check = [&](const char* step) {
                SCOPED_TRACE(step);
                auto working = history;
                working.push_back(llm::ChatMessage{"assistant", "", {}, answer});
                EXPECT_EQ(images.any(answer), has_images_to_drop(working, service));
            };
            check("empty answer");
            answer.push_back(call("c1", "Read", Json::object()));
            answer.push_back(result("c1", "текст"));
            check("a result without an image");
            answer.back()["image"] = image;
            check("the last block gained an image");
            answer.push_back(call("c2", "Computer", Json::object()));
            answer.push_back(shot("c2", Json{{"picture", true}}));
            check("a picture the service reads");
            answer[1].erase("image");
            images.changed(1);
            check("an image taken out of an earlier block");
            answer[3]["meta"] = Json{{"action", "screenshot"}};
            images.changed(3);
            check("the picture became a screenshot");
            answer.resize(2);
            check("blocks gone");
            answer.clear();
            check("no answer");
        }
    }
}

// The copy made step after step against a whole copy shrunk afresh, over a run that grows past
// the budget: old results, fetched pages and written files hidden oldest first, short and
// non-text results kept, the newest results kept, and a block replaced in place (its old note
// must not be reused).
TEST(FittedCopyTest, EqualsAWholeCopyShrunkAtEveryStep)
{
    auto page = [](const std::string& id, std::string text) {
        return Json{{"type", "web_fetch_tool_result"}, {"tool_use_id", id},
                    {"content", {{"type", "web_fetch_result"}, {"url", "https://a.example/"},
                                 {"content", {{"type", "document"}, {"source", {{"type", "text"}, {"data", std::move(text)}}}}}}}};
    };
    std::vector<llm::ChatMessage> working{
        {"user", "Привет", {}, {}},
        {"assistant", "", {}, {call("h", "Read", Json{{"file_path", "h"}}), result("h", cyrillic(900))}},
        {"user", "Дальше", {}, {}},
        {"assistant", "", {}, {}},
    };
    auto& answer = working.back().blocks;
    FittedCopy fitted;
    const std::uint64_t budget = 6000;
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        const std::uint64_t size = conversation_size_bytes(working);
        auto whole = working;
        shrink_old_results(whole, budget, size);
        auto made = fitted.make(working, budget, size);
        ASSERT_EQ(made.size(), whole.size());
        for (std::size_t m = 0; m < made.size(); ++m) {
            EXPECT_EQ(made[m].role, whole[m].role);
            EXPECT_EQ(made[m].content, whole[m].content);
            EXPECT_EQ(Json(made[m].blocks), Json(whole[m].blocks)) << "message " << m;
        }
    };

    check("under the budget");
    for (int i = 0; i < 12; ++i) {
        const std::string id = "t" + std::to_string(i);
        answer.push_back(call(id, i % 4 == 3 ? "Write" : "Read",
                              i % 4 == 3 ? Json{{"file_path", id}, {"content", std::string(2500, 'w')}}
                                         : Json{{"file_path", id}}));
        if (i % 3 == 1)
            answer.push_back(page(id, cyrillic(300 + i * 10)));
        else if (i % 5 == 2)
            answer.push_back(result(id, Json::array({Json{{"type", "text"}, {"text", std::string(800, 'x')}}})));
        else
            answer.push_back(result(id, i == 4 ? std::string("кратко") : std::string(700 + i * 13, 'a' + i)));
        check(("step " + id).c_str());
    }
    answer[1]["content"] = std::string(999, 'z');
    fitted.changed(working.size() - 1, 1);
    check("an old result replaced in place");
    answer.push_back(Json{{"type", "text"}, {"text", "Готово."}});
    check("text at the end");
}

// What the copy keeps of each block to decide on its text is dropped where the owner says the
// blocks changed: a block changed there into one whose text is hidden otherwise, or no longer
// a text at all, is decided afresh, as shrinking a whole copy decides it.
TEST(FittedCopyTest, DecidesAfreshOnBlocksToldChanged)
{
    auto page = [](const std::string& id, std::string text) {
        return Json{{"type", "web_fetch_tool_result"}, {"tool_use_id", id},
                    {"content", {{"type", "web_fetch_result"}, {"url", "https://a.example/"},
                                 {"content", {{"type", "document"}, {"source", {{"type", "text"}, {"data", std::move(text)}}}}}}}};
    };
    auto write = [](const std::string& id, std::string body) {
        return call(id, "Write", Json{{"file_path", id}, {"content", std::move(body)}});
    };
    struct Row {
        const char* name;
        std::function<void(std::vector<llm::ChatMessage>&)> change;
        std::size_t message;  // where the owner says the blocks changed
        std::size_t block;
    };
    // Answer blocks: w0 (a written file), its result, then r1..r8 calls with results.
    const std::vector<Row> rows = {
        {"a short old result grown long",
         [](auto& w) { w[1].blocks[3]["content"] = cyrillic(900); }, 1, 3},
        {"an old result turned into a fetched page",
         [&](auto& w) { w[1].blocks[5] = page("r2", cyrillic(800)); }, 1, 5},
        {"an old result no longer a text",
         [](auto& w) { w[1].blocks[5]["content"] = Json::array({Json{{"type", "text"}, {"text", std::string(900, 'x')}}}); },
         1, 5},
        {"a written file's call without its body",
         [](auto& w) { w[1].blocks[0]["input"].erase("content"); }, 1, 0},
        {"a call turned into a written file",
         [&](auto& w) { w[1].blocks[2] = write("r1", std::string(9000, 'w')); }, 1, 2},
        {"blocks cut back and others added in their place",
         [](auto& w) {
             w[1].blocks.resize(4);
             add_results(w[1].blocks,
                         {std::string(20, 's'), cyrillic(700), cyrillic(690), cyrillic(680), cyrillic(670),
                          cyrillic(660), cyrillic(650)},
                         20);
         },
         1, 4},
        {"an earlier message's block changed",
         [](auto& w) { w[0].blocks[1]["content"] = std::string(3000, 'h'); }, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Json> earlier{call("h", "Read", Json{{"file_path", "h"}}), result("h", "коротко")};
        std::vector<Json> answer{write("w0", std::string(3000, 'w')), result("w0", "записано")};
        add_results(answer, {"кратко", cyrillic(600), cyrillic(700), cyrillic(650), cyrillic(640), cyrillic(630),
                             cyrillic(620), cyrillic(610)},
                    1);
        std::vector<llm::ChatMessage> working{
            {"assistant", "", {}, earlier},
            {"assistant", "", {}, answer},
        };
        FittedCopy fitted;
        const std::uint64_t budget = 7000;
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            const std::uint64_t size = conversation_size_bytes(working);
            auto whole = working;
            shrink_old_results(whole, budget, size);
            auto made = fitted.make(working, budget, size);
            ASSERT_EQ(made.size(), whole.size());
            for (std::size_t m = 0; m < made.size(); ++m)
                EXPECT_EQ(Json(made[m].blocks), Json(whole[m].blocks)) << "message " << m;
        };
        check("before");
        row.change(working);
        fitted.changed(row.message, row.block);
        check("after the change");
    }
}

// The copy is kept from step to step and only what changed is copied again: a block whose
// text was hidden and is shown again (a larger budget after a change of model, a conversation
// cut back under it), or shown and now hidden, must not keep the last copy's form; neither may
// messages dropped from the end and others added in their place, nor a message whose own text
// changed. Every step is compared with a whole copy shrunk afresh.
TEST(FittedCopyTest, TheKeptCopyFollowsEveryChangeOfWhatIsHidden)
{
    std::vector<Json> answer{call("w0", "Write", Json{{"file_path", "w0"}, {"content", std::string(3000, 'w')}}),
                             result("w0", "записано")};
    add_results(answer, {cyrillic(600), cyrillic(700), cyrillic(650), cyrillic(640), cyrillic(630), cyrillic(620),
                         cyrillic(610), cyrillic(605)},
                1);
    std::vector<llm::ChatMessage> working{
        {"user", "Привет", {}, {}},
        {"assistant", "", {}, {call("h", "Read", Json{{"file_path", "h"}}), result("h", cyrillic(900))}},
        {"user", "Дальше", {}, {}},
        {"assistant", "", {}, answer},
    };
    struct Row {
        const char* name;
        std::uint64_t budget;
        std::function<void(std::vector<llm::ChatMessage>&)> change;
    };
    const std::vector<Row> rows = {
        {"over a small budget", 7000, nullptr},
        {"a larger budget: every text shown again", 1000000, nullptr},
        {"the small budget again", 7000, nullptr},
        {"a budget between: fewer texts hidden", 14000, nullptr},
        {"the last messages dropped", 7000, [](auto& w) { w.resize(2); }},
        {"others added in their place",
         7000,
         [](auto& w) {
             w.push_back(llm::ChatMessage{"user", "Снова", {}, {}});
             std::vector<Json> blocks;
             add_results(blocks, {cyrillic(800), cyrillic(810), cyrillic(820), cyrillic(830), cyrillic(840),
                                  cyrillic(850), cyrillic(860)},
                         40);
             w.push_back(llm::ChatMessage{"assistant", "", {}, std::move(blocks)});
         }},
        {"an earlier message's text changed", 7000, [](auto& w) { w[2].content = "Дальше, но иначе"; }},
        {"a message's role changed", 7000, [](auto& w) { w[2].role = "system"; }},
        {"the conversation cut back under the budget",
         7000,
         [](auto& w) {
             w.resize(2);
             w[1].blocks.resize(1);
         }},
    };
    FittedCopy fitted;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.change)
            row.change(working);
        const std::uint64_t size = conversation_size_bytes(working);
        auto whole = working;
        shrink_old_results(whole, row.budget, size);
        const auto& made = fitted.make(working, row.budget, size);
        ASSERT_EQ(made.size(), whole.size());
        for (std::size_t m = 0; m < made.size(); ++m) {
            EXPECT_EQ(made[m].role, whole[m].role) << "message " << m;
            EXPECT_EQ(made[m].content, whole[m].content) << "message " << m;
            EXPECT_EQ(Json(made[m].blocks), Json(whole[m].blocks)) << "message " << m;
        }
    }
}

TEST(ContextBudgetTest, ComesFromTheWindowInWideIntegers)
{
    EXPECT_EQ(context_budget_bytes(128000), 400000u);
    EXPECT_EQ(context_budget_bytes(16000), 50000u);
    EXPECT_EQ(context_budget_bytes(1000), 50000u);
    EXPECT_EQ(context_budget_bytes(200001), 625003u);  // 625,003.125: the remainder is dropped
    // The product overflows 64 bits; the quotient is still right.
    EXPECT_EQ(context_budget_bytes(std::uint64_t{1} << 60), (std::uint64_t{1} << 57) * 25);
    EXPECT_EQ(context_budget_bytes(~std::uint64_t{0}), ~std::uint64_t{0});
}

TEST(ContextBudgetTest, ABlockCostsItsJsonLessItsMeta)
{
    const Json with_meta{{"type", "tool_result"}, {"content", "ж"}, {"meta", {{"a", 1}}}};
    EXPECT_EQ(block_size_bytes(with_meta), dump_compact(with_meta).size() - std::string(R"({"a":1})").size());
    EXPECT_EQ(block_size_bytes(Json{{"type", "x"}}), std::string(R"({"type":"x"})").size());
}

}  // namespace
}  // namespace kavra::agent::request_copy_checks
