import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, sharedBrowser } from "./harness.mjs";

const shared = sharedBrowser({ page: "index.html" });

const SCENARIOS = ["catalogue", "chats", "agent", "chat_title"];

/** The main page's chat, signed in with the catalogue and its default model chosen. */
async function openChat(options = {}) {
  const opened = await openPage(shared.browser.context, shared.server.origin, "index.html", { scenarios: SCENARIOS, ...options });
  await opened.page.waitForFunction(() => document.querySelector("[data-testid=model-button]")?.textContent.includes("Qwen 3.8 Max"));
  return opened;
}

async function ask(page, text) {
  await page.getByLabel("Вопрос").fill(text);
  await page.getByLabel("Вопрос").press("Enter");
}

const recorded = (page) => page.evaluate(() => window.__kavraMock.calls.map((c) => ({ cmd: c.cmd, args: c.args })));
const answer = (page) => page.locator('li[data-role="assistant"]').last();
// The words of the last answer as the message view draws them (its Markdown blocks).
const answerText = (page) =>
  page.evaluate(() =>
    [...([...document.querySelectorAll('li[data-role="assistant"]')].at(-1)?.querySelectorAll(".prose-chat") ?? [])]
      .map((e) => e.textContent)
      .join(""),
  );

describe("chat view on the main page", () => {
  test("one question: saved, titled and started in order; a long stream renders as it comes and ends done", async () => {
    const { page, errors } = await openChat();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Вопрос");
    const words = Array.from({ length: 300 }, (_, i) => `w${i} `);
    await page.evaluate((steps) => {
      window.__kavraMock.hooks.agent.setScript(steps);
      // Slow enough for the throttled view to draw many states of the answer.
      window.__kavraMock.hooks.agent.setDelay(10);
    }, [...words.map((text) => ({ type: "delta", text })), { type: "end", status: "done", error: null, notes: [] }]);
    // Every distinct length the answer's text passes through, and the call count when it turns done.
    await page.evaluate(() => {
      window.__seen = new Set();
      window.__doneAt = null;
      new MutationObserver(() => {
        const li = [...document.querySelectorAll('li[data-role="assistant"]')].at(-1);
        if (!li) return;
        window.__seen.add([...li.querySelectorAll(".prose-chat")].map((e) => e.textContent).join("").length);
        if (li.dataset.status === "done" && window.__doneAt === null) window.__doneAt = window.__kavraMock.calls.length;
      }).observe(document.getElementById("root"), { subtree: true, childList: true, characterData: true, attributes: true });
    });
    const before = (await recorded(page)).length;

    await ask(page, "Расскажи про отчёт");
    await page.waitForFunction(() => window.__doneAt !== null, null, { timeout: 30_000 });
    assert.equal((await answerText(page)).trim(), words.join("").trim());

    const doneAt = await page.evaluate(() => window.__doneAt);
    const calls = (await recorded(page)).slice(before);
    const names = calls.map((c) => c.cmd);
    const firstSave = names.indexOf("local_chat_save");
    assert.ok(firstSave >= 0, names.join());
    assert.deepEqual(
      calls[firstSave].args.chat.messages.map((m) => [m.role, m.content]),
      [["user", "Расскажи про отчёт"]],
    );
    assert.equal(names.filter((n) => n === "chat_title").length, 1);
    assert.equal(names.filter((n) => n === "agent_start").length, 1);
    assert.ok(firstSave < names.indexOf("chat_title") && firstSave < names.indexOf("agent_start"), names.join());
    const start = calls.find((c) => c.cmd === "agent_start").args;
    const chatId = calls[firstSave].args.chat.id;
    assert.equal(start.chatId, chatId);
    assert.equal(start.msgId, await answer(page).getAttribute("data-id"));
    assert.equal(start.providerId, "kavra");
    assert.deepEqual(Object.keys(start.options).sort(), ["compact", "context", "mode", "reasoning", "vision", "webSearch"]);
    assert.equal(start.options.compact, null);
    assert.equal(start.options.mode, "default");
    assert.ok(start.options.context >= 16_000);

    // The answer showed up bit by bit, and turned done only once the chat was read back.
    const seen = await page.evaluate(() => window.__seen.size);
    assert.ok(seen > 10, `only ${seen} states of the answer were rendered`);
    // (The chat list that the end refreshes, and the account the cost label reads, may be asked
    // for in between.)
    const untilDone = names.slice(0, doneAt - before).filter((n) => n !== "local_chats_list" && n !== "api");
    assert.equal(untilDone.at(-1), "local_chat_get", untilDone.join());
    assert.ok(untilDone.lastIndexOf("local_chat_get") > names.indexOf("agent_start"));
    assert.match(await page.locator(".chat-title").textContent(), /^Расскажи про отчёт/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a reload during a run rebuilds it from agent_runs, with its blocks and pending question", async () => {
    const { page, errors } = await openChat();
    const tool = { type: "tool_use", id: "t1", name: "Bash", input: { command: "ls" } };
    const request = { id: "q1", tool: "Bash", input: { command: "rm -rf build" } };
    await page.evaluate(
      (steps) => window.__kavraMock.hooks.agent.setScript(steps),
      [
        { type: "delta", text: "Смотрю папку. " },
        { type: "block", block: tool },
        { type: "ask", request },
        { type: "end", status: "done", error: null, notes: [] },
      ],
    );
    await ask(page, "Почисти сборку");
    await page.locator("[data-ask-card]").waitFor();
    const chatId = await page.evaluate(() => window.__kavraMock.hooks.chats.all()[0].id);
    const msgId = await answer(page).getAttribute("data-id");
    // What the back end holds across the reload: the stored chat and the run as it stands.
    const stored = await page.evaluate((id) => window.__kavraMock.hooks.chats.get(id), chatId);
    const { messages: _m, ...meta } = stored;
    const run = {
      chatId,
      msgId,
      state: { blocks: [tool, { type: "text", text: "Смотрю папку. " }], asks: [request], outputs: {}, running: null, input: 0, output: 0 },
    };
    await page.addInitScript(
      (s) => (window.__kavraMockScenario = s),
      // The back end hands the chat over as the pending path, as after a notification's deep link.
      { agent_runs: { value: [run] }, local_chats_list: { value: [meta] }, local_chat_get: { value: stored }, ui_ready: { value: `/c/${chatId}` } },
    );
    await page.reload();
    await page.locator("[data-ask-card]").waitFor();
    const live = answer(page);
    assert.equal(await live.getAttribute("data-id"), msgId);
    assert.equal(await live.getAttribute("data-status"), "streaming");
    assert.equal(await live.locator("[data-testid=step]").count(), 1);
    assert.equal((await answerText(page)).trim(), "Смотрю папку.");
    // The rebuilt run goes on with the events that follow.
    await page.evaluate((ids) => window.__kavraMock.emit("agent", { type: "delta", text: "Готово.", ...ids }), { chatId, msgId });
    await page.waitForFunction(() =>
      [...document.querySelectorAll('li[data-role="assistant"]')].at(-1).textContent.includes("Готово."),
    );
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("answering consents keeps the list at its end: each next card and the answer stay in view", async () => {
    const { page, errors } = await openChat();
    const text = Array.from({ length: 40 }, (_, i) => `Строка пояснения ${i}.\n\n`).join("");
    const consent = (id, command) => ({ type: "ask", request: { id, tool: "Bash", input: { command }, why: "Нужно для сборки" } });
    await page.evaluate(
      (steps) => window.__kavraMock.hooks.agent.setScript(steps),
      [
        { type: "delta", text },
        { type: "block", block: { type: "tool_use", id: "t1", name: "Bash", input: { command: "make" } } },
        consent("q1", "rm -rf build"),
        { type: "delta", text: "Удалил. " },
        consent("q2", "npm ci"),
        { type: "delta", text: "Готово: всё собрано." },
        { type: "end", status: "done", error: null, notes: [] },
      ],
    );
    await ask(page, "Пересобери проект");
    const scroll = page.locator(".chat-scroll");
    const atEnd = () => scroll.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 80);
    for (const id of ["q1", "q2"]) {
      const card = page.locator("[data-ask-card][data-ask-pending]");
      await card.waitFor();
      await page.waitForFunction(() => {
        const el = document.querySelector(".chat-scroll");
        return el.scrollHeight - el.scrollTop - el.clientHeight < 80;
      });
      await card.getByRole("button", { name: "Выполнить" }).click();
      await page.waitForFunction((n) => window.__kavraMock.calls.filter((c) => c.cmd === "agent_reply").length === n, id === "q1" ? 1 : 2);
      // The answered card folds up; the list stays where the user left it: at its end.
      await page.waitForTimeout(300);
      assert.equal(await atEnd(), true, `after answering ${id} the list left its end`);
      assert.equal(await page.getByRole("button", { name: "Вниз" }).count(), 0);
    }
    await page.locator('li[data-role="assistant"][data-status="done"]').waitFor();
    assert.equal(await atEnd(), true);
    assert.equal(await page.getByRole("button", { name: "Вниз" }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a pin reads the chat as stored and keeps a title given behind the page", async () => {
    const { page, errors } = await openChat();
    await ask(page, "Первый вопрос");
    await page.locator('li[data-role="assistant"][data-status="done"]').waitFor();
    const chatId = await page.evaluate(() => window.__kavraMock.hooks.chats.all()[0].id);
    await page.evaluate(async () => {
      await window.__kavraMock.settled();
    });
    await page.evaluate((id) => window.__kavraMock.hooks.chats.change(id, { title: "Новое имя снаружи" }), chatId);
    const before = (await recorded(page)).length;

    // The chat's own header menu; the sidebar's row of the chat has one of the same name.
    await page.getByRole("banner").getByRole("button", { name: "Действия с чатом" }).click();
    await page.getByRole("menuitem", { name: "Закрепить" }).click();
    await page.waitForFunction((id) => window.__kavraMock.hooks.chats.get(id).pinned, chatId);
    const calls = (await recorded(page)).slice(before).filter((c) => c.cmd.startsWith("local_chat_"));
    const save = calls.findIndex((c) => c.cmd === "local_chat_save");
    assert.ok(save > 0, calls.map((c) => c.cmd).join());
    assert.equal(calls[save - 1].cmd, "local_chat_get");
    assert.equal(calls[save].args.chat.title, "Новое имя снаружи");
    assert.equal(calls[save].args.chat.pinned, true);
    assert.equal(await page.evaluate((id) => window.__kavraMock.hooks.chats.get(id).pinned, chatId), true);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
