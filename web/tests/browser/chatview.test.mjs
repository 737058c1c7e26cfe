import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, RESULTS, sharedBrowser } from "./harness.mjs";

// The chat view on its check page: a long chat in a project folder with a running answer, its
// to-do list, an untrusted project, two queued questions, the find bar and the share dialog, in
// light and dark.

const shared = sharedBrowser({ page: "chatview-check.html", results: true });

const SCENARIO = {
  hooks_project: {
    value: {
      files: ["/home/user/proj/.kavra/hooks.json"],
      hooks: [
        { event: "PreToolUse", matcher: "Bash", command: "./scripts/check.sh" },
        { event: "Stop", matcher: null, command: "notify-send готово" },
      ],
      trusted: false,
      changed: false,
    },
  },
  mcp_project: { value: { servers: [{ name: "db", kind: "stdio", what: "npx db-server --port 5432" }], trusted: false, changed: true, file: "/home/user/proj/.mcp.json" } },
  hooks_trust: { value: null },
  mcp_trust: { value: null },
  agent_set_mode: { value: null },
  agent_stop: { value: null },
  agent_steer: { value: null },
};

async function openView(theme, older = 0) {
  const opened = await openPage(shared.browser.context, shared.server.origin, `chatview-check.html?theme=${theme}&older=${older}`, {
    scenarios: ["catalogue", "chats", "git", "shares"],
    scenario: SCENARIO,
  });
  await opened.page.clock.setFixedTime(new Date("2026-06-01T09:30:00Z"));
  await opened.page.waitForSelector(".todo-panel");
  await opened.page.waitForSelector(".trust-banner");
  return opened;
}

async function queue(page, text) {
  await page.getByLabel("Вопрос").fill(text);
  await page.getByLabel("Вопрос").press("Enter");
}

for (const theme of ["light", "dark"]) {
  describe(`chat view, ${theme}`, () => {
    test("a long chat with the find bar, the queue, the to-do panel and the banner; then the share dialog", async () => {
      const { page, errors } = await openView(theme);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), theme === "dark");
      assert.match(await page.locator(".trust-banner").innerText(), /Файлы проекта изменились \(2 хука и 1 MCP-сервер\)/);
      assert.match(await page.locator(".todo-panel").innerText(), /Задачи · 1 из 3/);
      // The header is 1,280 pixels wide: the title and the branch chip show.
      await page.waitForSelector(".branch-chip");
      assert.equal(await page.locator(".chat-title").innerText(), "Сборка и тесты проекта");

      await queue(page, "Потом обнови README");
      await queue(page, "И проверь ссылки в документации");
      await page.waitForFunction(() => document.querySelectorAll(".queue-item").length === 2);
      const sent = await page.evaluate(() => window.__kavraMock.calls.filter((c) => c.cmd === "agent_start").length);
      assert.equal(sent, 0);
      assert.ok(await page.evaluate(() => window.__kavraMock.calls.some((c) => c.cmd === "agent_set_mode")));

      await page.evaluate(() => window.__chatView().openFind());
      await page.getByLabel("Найти в чате").fill("лис");
      await page.waitForFunction(() => /^1 из \d+$/.test(document.querySelector(".find-counter")?.textContent ?? ""));
      const count = Number((await page.locator(".find-counter").innerText()).split(" из ")[1]);
      assert.ok(count >= 24, String(count));
      await page.getByLabel("Найти в чате").press("Enter");
      assert.equal(await page.locator(".find-counter").innerText(), `2 из ${count}`);
      const painted = await page.evaluate(() => [CSS.highlights.get("kavra-find")?.size, CSS.highlights.get("kavra-find-current")?.size]);
      assert.deepEqual(painted, [count, 1]);
      await page.screenshot({ path: join(RESULTS, `chatview-${theme}.png`) });

      await page.getByLabel("Действия с чатом").click();
      await page.getByRole("menuitem", { name: "Поделиться ссылкой…" }).click();
      await page.getByRole("button", { name: "Создать ссылку", exact: true }).click();
      await page.getByRole("button", { name: "Копировать", exact: true }).waitFor();
      const link = await page.locator(".share-dialog input").inputValue();
      assert.equal(link, "https://kavra.example/s/chk");
      const posted = await page.evaluate(() => window.__kavraMock.hooks.shares.posted()[0]);
      assert.ok(!JSON.stringify(posted).includes("/home/user"));
      await page.screenshot({ path: join(RESULTS, `chatview-share-${theme}.png`) });

      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
      assert.deepEqual(errors, []);
      await page.close();
    });
  });
}

describe("chat view, a chat of 318 messages", () => {
  // Where the list is: its drawn rows, its distance from the end, and the rows in view.
  const place = (page) =>
    page.evaluate(() => {
      const list = document.querySelector(".chat-scroll");
      const box = list.getBoundingClientRect();
      const rows = [...list.querySelectorAll("li[data-id]")];
      const inView = rows.filter((li) => {
        const r = li.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      });
      return {
        drawn: rows.length,
        first: rows[0]?.dataset.id,
        fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
        top: inView[0] ? { id: inView[0].dataset.id, y: Math.round(inView[0].getBoundingClientRect().top) } : null,
        inView: inView.map((li) => li.dataset.id),
      };
    });

  test("opens at its end drawing a part; the wheel draws older ones in place; find and a jump reach the first message", async () => {
    const { page, errors } = await openView("light", 300);
    await page.waitForFunction(() => document.querySelector("li[data-id='a-live']")?.textContent.includes("Собираю проект"));
    const opened = await place(page);
    assert.ok(opened.drawn < 80, JSON.stringify(opened));
    assert.ok(opened.fromEnd < 80, JSON.stringify(opened));

    // Up with the wheel until older messages come in above: the row at the top of the view moves
    // down by the wheel's step at most, not by the height of what came in.
    await page.locator(".chat-scroll").hover();
    const rowY = (id) => page.evaluate((i) => document.querySelector(`li[data-id='${i}']`).getBoundingClientRect().top, id);
    let after = opened;
    for (let i = 0; i < 60 && after.drawn === opened.drawn; i++) {
      const before = after;
      await page.mouse.wheel(0, -300);
      await page.waitForTimeout(150);
      after = await place(page);
      if (after.drawn > before.drawn) {
        const moved = (await rowY(before.top.id)) - before.top.y;
        assert.ok(moved >= 0 && moved <= 350, `moved ${moved}: ${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
      }
    }
    assert.ok(after.drawn > opened.drawn, JSON.stringify(after));
    assert.ok(after.fromEnd > 80);
    await page.getByRole("button", { name: "Вниз" }).waitFor();

    // The running answer grows: the list stays where the user scrolled it.
    const held = await place(page);
    await page.evaluate(() => window.__kavraMock.emit("agent", { type: "delta", chatId: "chk", msgId: "a-live", text: " Ещё строка." }));
    await page.waitForFunction(() => document.querySelector("li[data-id='a-live']").textContent.includes("Ещё строка."));
    assert.deepEqual((await place(page)).inView, held.inView);

    // Find draws the whole chat and scrolls to the one match, in the first message.
    await page.evaluate(() => window.__chatView().openFind());
    await page.getByLabel("Найти в чате").fill("выдр");
    await page.waitForFunction(() => document.querySelector(".find-counter")?.textContent === "1 из 1");
    await page.waitForFunction(() => {
      const list = document.querySelector(".chat-scroll").getBoundingClientRect();
      const row = document.querySelector("li[data-id='o0']")?.getBoundingClientRect();
      return row && row.top >= list.top - 1 && row.bottom <= list.bottom + 1;
    });
    assert.equal((await place(page)).drawn, 318);
    await page.getByLabel("Найти в чате").press("Escape");

    // A jump by id, after the chat went back to its end.
    await page.getByRole("button", { name: "Вниз" }).click();
    await page.waitForFunction(() => {
      const el = document.querySelector(".chat-scroll");
      return el.scrollHeight - el.scrollTop - el.clientHeight < 80;
    });
    assert.equal(await page.evaluate(() => window.__chatView().showMessage("o1")), true);
    await page.waitForFunction(() => {
      const list = document.querySelector(".chat-scroll").getBoundingClientRect();
      return Math.abs(document.querySelector("li[data-id='o1']").getBoundingClientRect().top - list.top) < 2;
    });
    assert.equal(await page.evaluate(() => window.__chatView().showMessage("нет такого")), false);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a jump to a message not drawn yet draws from it and shows it at the top", async () => {
    const { page, errors } = await openView("light", 300);
    assert.ok((await place(page)).drawn < 80);
    assert.equal(await page.evaluate(() => window.__chatView().showMessage("o5")), true);
    await page.waitForFunction(() => {
      const list = document.querySelector(".chat-scroll").getBoundingClientRect();
      const row = document.querySelector("li[data-id='o5']")?.getBoundingClientRect();
      return row && Math.abs(row.top - list.top) < 2;
    });
    await page.getByRole("button", { name: "Вниз" }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});
