import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, RESULTS, sharedBrowser } from "./harness.mjs";

// The quick window's page in a 720-pixel window over the mock's catalogue, chat store and scripted
// agent runs: a question, its answer, a run that waits for a decision, a long answer, in light and
// dark.

const shared = sharedBrowser({ page: "quick.html", results: true });

async function openQuick(theme) {
  const opened = await openPage(shared.browser.context, shared.server.origin, "quick.html", {
    scenarios: ["catalogue", "chats", "agent", "quick"],
    scenario: { settings_get: { value: { theme } } },
  });
  const { page } = opened;
  await page.setViewportSize({ width: 720, height: 560 });
  await page.waitForFunction(() => document.querySelector(".quick-model") !== null);
  return opened;
}

const callsOf = (page, cmd) => page.evaluate((c) => window.__kavraMock.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const line = (page) => page.getByLabel("Вопрос");
/** The height the window was last asked for, and the one the card asks for now. */
const heights = (page) =>
  page.evaluate(() => {
    const asked = window.__kavraMock.calls.filter((c) => c.cmd === "quick_resize");
    return { asked: asked.at(-1)?.args.height, card: Math.ceil(document.querySelector("[data-testid=quick-card]").getBoundingClientRect().height) + 2 };
  });
const shot = (page, name) => page.locator("[data-testid=quick-card]").screenshot({ path: join(RESULTS, `${name}.png`) });

for (const theme of ["light", "dark"]) {
  describe(`quick page, ${theme}`, () => {
    test("a question, its answer, a follow-up in the same chat and a run that waits for a decision", async () => {
      const { page, errors } = await openQuick(theme);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), theme === "dark");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Вопрос");
      assert.equal(await line(page).getAttribute("placeholder"), "Спросите Кавра…");
      await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "quick_resize"));
      let h = await heights(page);
      assert.equal(h.asked, h.card);
      assert.ok(h.card < 90, String(h.card));

      await line(page).fill("Сколько дней в феврале високосного года?");
      await shot(page, `quick-question-${theme}`);
      await line(page).press("Enter");
      await page.waitForFunction(() => document.querySelector("[data-testid=quick-answer]")?.textContent.includes("Готово: ответ модели."));
      await page.waitForFunction(() => document.querySelector('button[aria-label="Спросить (Enter)"]') !== null);
      const [start] = await callsOf(page, "agent_start");
      assert.equal(start.options.webSearch, false);
      assert.equal(start.options.reasoning, false);
      assert.equal(await line(page).inputValue(), "");
      assert.equal(await line(page).getAttribute("placeholder"), "Уточните вопрос…");
      await page.waitForFunction(() => {
        const asked = window.__kavraMock.calls.filter((c) => c.cmd === "quick_resize").at(-1)?.args.height;
        return asked === Math.ceil(document.querySelector("[data-testid=quick-card]").getBoundingClientRect().height) + 2;
      });
      h = await heights(page);
      assert.ok(h.asked > 120, String(h.asked));
      await shot(page, `quick-answer-${theme}`);

      // Ctrl+O opens the chat in the main window.
      await page.keyboard.press("Control+o");
      await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "open_in_main"));
      assert.deepEqual(await callsOf(page, "open_in_main"), [{ path: `/c/${start.chatId}` }]);

      // A follow-up that has to ask first: the card offers the main window.
      await page.evaluate(() =>
        window.__kavraMock.hooks.agent.setScript([
          { type: "ask", request: { id: "r1", tool: "Bash", input: { command: "rm -rf build" } } },
          { type: "end", status: "done", error: null, notes: [] },
        ]),
      );
      await line(page).fill("А удали папку build");
      await line(page).press("Enter");
      const decide = page.getByRole("button", { name: "Нужно ваше решение — открыть в Кавре" });
      await decide.waitFor();
      assert.equal(await page.getByRole("button", { name: "Остановить" }).count(), 1);
      const starts = await callsOf(page, "agent_start");
      assert.equal(starts.length, 2);
      assert.equal(starts[1].chatId, start.chatId);
      await shot(page, `quick-ask-${theme}`);
      await decide.click();
      assert.deepEqual((await callsOf(page, "open_in_main")).at(-1), { path: `/c/${start.chatId}` });
      await page.getByRole("button", { name: "Остановить" }).click();
      await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "agent_stop"));

      await page.keyboard.press("Escape");
      await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "quick_hide"));
      assert.deepEqual(errors, []);
      await page.close();
    });
  });
}

describe("quick page behaviour", () => {
  test("a long answer grows the window until the answer area is 400 pixels high, then scrolls inside it", async () => {
    const { page } = await openQuick("light");
    await page.evaluate(() => {
      const steps = [];
      for (let i = 1; i <= 40; i++) steps.push({ type: "delta", text: `Абзац ${i}: длинный ответ про февраль и високосные годы.\n\n` });
      steps.push({ type: "end", status: "done", error: null, notes: [] });
      window.__kavraMock.hooks.agent.setDelay(2);
      window.__kavraMock.hooks.agent.setScript(steps);
    });
    await line(page).fill("Расскажи подробно");
    await line(page).press("Enter");
    await page.waitForFunction(() => document.querySelector("[data-testid=quick-answer]")?.textContent.includes("Абзац 40"));
    await page.waitForFunction(() => document.querySelector('button[aria-label="Спросить (Enter)"]') !== null);
    const area = await page.evaluate(() => {
      const el = document.querySelector("[data-testid=quick-answer]");
      return { client: el.clientHeight, scroll: el.scrollHeight };
    });
    assert.equal(area.client, 400);
    assert.ok(area.scroll > 400, JSON.stringify(area));
    await page.waitForFunction(() => {
      const asked = window.__kavraMock.calls.filter((c) => c.cmd === "quick_resize").at(-1)?.args.height;
      return asked === Math.ceil(document.querySelector("[data-testid=quick-card]").getBoundingClientRect().height) + 2;
    });
    const h = await heights(page);
    assert.ok(h.asked > 450 && h.asked < 560, String(h.asked));
    // Every height asked for along the way only grew.
    const asked = (await callsOf(page, "quick_resize")).map((a) => a.height);
    assert.deepEqual([...asked].sort((a, b) => a - b), asked);
    await page.close();
  });

  test("keys typed before the question line exists land in it, in order, and typing goes on after them", async () => {
    const page = await shared.browser.context.newPage();
    // The settings answer is held: until it comes the page has not drawn its line.
    await page.addInitScript(() => {
      window.__kavraMockScenarios = ["catalogue", "chats", "quick"];
      let release;
      const held = new Promise((r) => (release = r));
      window.__releaseSettings = () => release();
      window.__kavraMockScenario = { settings_get: async () => (await held, {}) };
    });
    await page.goto(`${shared.server.origin}/quick.html`);
    await page.waitForFunction(() => window.__kavraMock !== undefined && window.__kavraMock.calls.some((c) => c.cmd === "settings_get"));
    assert.equal(await page.evaluate(() => document.querySelector("textarea")), null);
    await page.keyboard.type("How mamy");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Backspace");
    // Escape before the line exists hides the window at once, as it does later.
    await page.keyboard.press("Escape");
    assert.equal((await page.evaluate(() => window.__kavraMock.calls.filter((c) => c.cmd === "quick_hide"))).length, 1);
    await page.evaluate(() => window.__releaseSettings());
    await page.waitForFunction(() => document.querySelector('textarea[aria-label="Вопрос"]')?.value === "How ma");
    await page.keyboard.type("ny days?");
    assert.equal(await line(page).inputValue(), "How many days?");
    // Nothing focused (the window has just been shown): the next key still goes to the line.
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.type("!");
    assert.equal(await line(page).inputValue(), "How many days?!");
    await page.close();
  });

  test("quick:shown focuses the line and selects its text; without models the ask opens the model settings", async () => {
    const { page } = await openQuick("light");
    await line(page).fill("недописанный вопрос");
    await page.evaluate(() => document.activeElement.blur());
    await page.evaluate(() => window.__kavraMock.emit("quick:shown", null));
    const sel = await page.evaluate(() => {
      const el = document.activeElement;
      return [el.getAttribute("aria-label"), el.selectionStart, el.selectionEnd];
    });
    assert.deepEqual(sel, ["Вопрос", 0, "недописанный вопрос".length]);
    // Ctrl+O before any question does nothing.
    await page.keyboard.press("Control+o");
    await page.waitForTimeout(50);
    assert.deepEqual(await callsOf(page, "open_in_main"), []);
    await page.close();

    const bare = await openPage(shared.browser.context, shared.server.origin, "quick.html", {
      scenarios: ["quick"],
      scenario: { providers_list: { value: [] } },
    });
    await bare.page.waitForFunction(() => document.querySelector('textarea[aria-label="Вопрос"]')?.placeholder === "Подключите модели в настройках «Кавры»");
    await bare.page.getByLabel("Вопрос").fill("вопрос");
    await bare.page.getByLabel("Вопрос").press("Enter");
    await bare.page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "open_in_main"));
    assert.deepEqual(await callsOf(bare.page, "open_in_main"), [{ path: "/settings/models" }]);
    assert.equal((await callsOf(bare.page, "local_chat_save")).length, 0);
    await bare.page.getByRole("button", { name: "Подключить" }).click();
    assert.equal((await callsOf(bare.page, "open_in_main")).length, 2);
    await bare.page.close();
  });
});
