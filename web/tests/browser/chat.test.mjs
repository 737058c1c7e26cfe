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
    // The streaming answer only holds its place, without its text: the run writes it.
    assert.deepEqual(
      calls[firstSave].args.chat.messages.map((m) => [m.role, m.content, m.status]),
      [
        ["user", "Расскажи про отчёт", "done"],
        ["assistant", "", "streaming"],
      ],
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

describe("a long answer as it streams", () => {
  // Every kind of block, with the spacing rules that reach from one block to the next.
  const ANSWER = [
    "## Обзор",
    "Первый абзац с **жирным** словом и `кодом`.",
    "Второй абзац: $$a^2 + b^2 = c^2$$ в строке.",
    "1. один\n2. два",
    "3. три\n\n   продолжение пункта",
    "```python\ndef f(x):\n    return x * 2\n```",
    "$$\n\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}\n$$",
    "| Ключ | Значение |\n| --- | ---: |\n| a | 1 |\n| b | 2 |",
    "> цитата\n> во две строки",
    "---",
    "### После черты",
    "- пункт\n- ещё пункт",
    ...Array.from({ length: 12 }, (_, i) => `Абзац ${i + 1}: ещё немного текста, чтобы ответ рос дальше.`),
    "Конец ответа.",
  ].join("\n\n");

  /** Where each block element of the last answer stands inside its text, and the text's height. */
  const geometry = (page) =>
    page.evaluate(() => {
      const proses = [...([...document.querySelectorAll('li[data-role="assistant"]')].at(-1)?.querySelectorAll(".prose-chat") ?? [])];
      return proses.map((prose) => {
        const box = prose.getBoundingClientRect();
        const blocks = [...prose.querySelectorAll("p, h1, h2, h3, h4, li, ul, ol, table, tr, blockquote, hr, .code-block, .katex-display")];
        return {
          height: Math.round(box.height * 10) / 10,
          blocks: blocks.map((e) => {
            const r = e.getBoundingClientRect();
            return `${e.tagName.toLowerCase()} ${Math.round((r.top - box.top) * 10) / 10} ${Math.round((r.left - box.left) * 10) / 10} ${Math.round(r.height * 10) / 10}`;
          }),
        };
      });
    });

  test("finished blocks keep their elements as the text grows, also after a burst, and the answer looks as when drawn whole", async () => {
    const { page, errors } = await openChat();
    // The run says its first words and goes on as the test sends its deltas; it does not end: the
    // answer is measured as the stream left it.
    await page.evaluate(() => window.__kavraMock.hooks.agent.setScript([{ type: "delta", text: "Начало ответа.\n\n" }]));
    await ask(page, "Расскажи подробно");
    await page.waitForFunction(() => ([...document.querySelectorAll('li[data-role="assistant"]')].at(-1)?.textContent ?? "").includes("Начало ответа."));
    const ids = { chatId: await page.evaluate(() => window.__kavraMock.hooks.chats.all()[0].id), msgId: await answer(page).getAttribute("data-id") };

    // A burst: half the answer in one delta, as a slow page or a busy shell hands it over.
    const cut = ANSWER.indexOf("Абзац 3:");
    await page.evaluate(({ ids, text }) => window.__kavraMock.emit("agent", { type: "delta", ...ids, text }), { ids, text: ANSWER.slice(0, cut) });
    await page.waitForFunction(() => ([...document.querySelectorAll('li[data-role="assistant"]')].at(-1)?.textContent ?? "").includes("Абзац 2: ещё"), null, { timeout: 30_000 });
    // The finished blocks' elements (all but the last two, which may still change), and every
    // removal of one of them from the page.
    const kept = await page.evaluate(() => {
      const prose = [...document.querySelectorAll('li[data-role="assistant"]')].at(-1).querySelector(".prose-chat");
      const finished = [...prose.querySelectorAll(":scope > :not(.md-block), :scope > .md-block > *")].slice(0, -2);
      window.__kept = finished.flatMap((e) => [e, ...e.querySelectorAll("*")]);
      window.__removed = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.removedNodes) if (window.__kept.some((k) => n === k || n.contains(k))) window.__removed.push(n.nodeName);
      }).observe(document.body, { subtree: true, childList: true });
      return { finished: finished.length, elements: window.__kept.length };
    });
    assert.ok(kept.finished >= 10, JSON.stringify(kept));

    // The rest as a stream brings it: three characters a delta, so that blocks also end inside one.
    await page.evaluate(async ({ ids, rest }) => {
      for (const text of rest.match(/[\s\S]{1,3}/g)) {
        await window.__kavraMock.emit("agent", { type: "delta", ...ids, text });
        await new Promise((r) => setTimeout(r, 2));
      }
    }, { ids, rest: ANSWER.slice(cut) });
    await page.waitForFunction(() => ([...document.querySelectorAll('li[data-role="assistant"]')].at(-1)?.textContent ?? "").includes("Конец ответа."), null, { timeout: 30_000 });
    const after = await page.evaluate(() => {
      const li = [...document.querySelectorAll('li[data-role="assistant"]')].at(-1);
      return { removed: window.__removed, detached: window.__kept.filter((e) => !li.contains(e)).length, status: li.dataset.status };
    });
    assert.equal(after.status, "streaming");
    assert.deepEqual(after.removed, []);
    assert.equal(after.detached, 0);
    const streamed = await geometry(page);

    // The chat read in anew, with the answer stored, draws it whole, in one piece.
    const FULL = "Начало ответа.\n\n" + ANSWER;
    const chat = await page.evaluate((id) => window.__kavraMock.hooks.chats.get(id), ids.chatId);
    const question = chat.messages.at(-1);
    const stored = {
      ...chat,
      messages: [...chat.messages, { ...question, id: ids.msgId, role: "assistant", content: FULL, attachments: [], status: "done", blocks: [{ type: "text", text: FULL }] }],
    };
    const { messages: _m, ...meta } = stored;
    await page.addInitScript((s) => (window.__kavraMockScenario = s), {
      local_chats_list: { value: [meta] },
      local_chat_get: { value: stored },
      ui_ready: { value: `/c/${ids.chatId}` },
    });
    await page.reload();
    await page.waitForFunction(() => {
      const li = [...document.querySelectorAll('li[data-role="assistant"]')].at(-1);
      return li?.dataset.status === "done" && li.textContent.includes("Конец ответа.");
    });
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('li[data-role="assistant"]')].at(-1).querySelectorAll(".md-block").length), 1);
    assert.deepEqual(await geometry(page), streamed);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
