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

async function openView(theme) {
  const opened = await openPage(shared.browser.context, shared.server.origin, `chatview-check.html?theme=${theme}`, {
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
