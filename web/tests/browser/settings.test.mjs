import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { atRest, openPage, RESULTS, sharedBrowser } from "./harness.mjs";

// The settings dialog on the main page over the mock: the search with its row flash, key capture
// taking the whole keyboard, Escape, the computer-use status poll, and every section built so far
// in light and dark.

const shared = sharedBrowser({ page: "index.html", results: true });
const BASE = ["catalogue", "chats", "app", "update"];

export async function openSettings(section = "general", { theme = "light", scenarios = [], scenario, clock = false } = {}) {
  const opened = await openPage(shared.browser.context, shared.server.origin, "index.html", {
    scenarios: [...BASE, ...scenarios],
    scenario,
    media: { colorScheme: theme },
  });
  const { page } = opened;
  if (clock) await page.clock.install();
  await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "ui_ready"));
  await page.evaluate((path) => window.__kavraMock.emit("ui:command", { name: "open", path }), `/settings`);
  await page.locator('[role="dialog"][aria-label="Настройки"]').waitFor();
  if (section !== "general") await page.locator(`.settings-sections [data-section="${section}"]`).click();
  return opened;
}

const shot = async (page, name) => {
  await atRest(page);
  await page.screenshot({ path: join(RESULTS, `${name}.png`) });
};
const callsOf = (page, cmd) => page.evaluate((c) => window.__kavraMock.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const patches = async (page) => (await callsOf(page, "settings_set")).map((a) => a.patch);
const keysButton = (page, id) => page.locator(`.keys-button[data-binding="${id}"]`);
const rowHint = (page, title) => page.locator(`.setting-row:has([data-setting-title="${title}"]) .setting-hint`);

describe("settings dialog", () => {
  test("search: ranks, row flash, a row that is never drawn, Escape", async () => {
    const { page, errors } = await openSettings();
    const field = page.getByRole("textbox", { name: "Найти настройку" });
    await field.fill("авто");
    assert.deepEqual(await page.locator(".settings-hit > span:first-child").allInnerTexts(), ["Автоматизации", "Общие", "Запускать при входе в систему"]);
    await field.fill("тёмная");
    await page.locator(".settings-hit").first().click();
    assert.equal(await page.locator(".settings-heading").innerText(), "Внешний вид");
    const row = page.locator('.setting-row:has([data-setting-title="Тема"])');
    await page.waitForFunction(() => document.querySelector('.setting-row:has([data-setting-title="Тема"])')?.classList.contains("setting-flash"));
    assert.equal(await page.locator(".settings-hit[data-picked]").count(), 1);
    await page.waitForFunction(() => !document.querySelector(".setting-flash"), null, { timeout: 3000 });
    assert.equal(await row.evaluate((e) => e.classList.contains("setting-flash")), false);

    // A macOS row is not drawn here: the section opens and the lookups stop after 15.
    await page.evaluate(() => {
      window.__lookups = 0;
      const original = Element.prototype.querySelectorAll;
      Element.prototype.querySelectorAll = function (sel) {
        if (sel === "[data-setting-title]") window.__lookups++;
        return original.call(this, sel);
      };
    });
    // The page's clock stands still from here: the 2.2 s in which the lookups must stop pass on
    // it alone.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await field.fill("универсальный");
    await page.locator(".settings-hit").first().click();
    assert.equal(await page.locator(".settings-heading").innerText(), "Агент");
    await page.clock.runFor(2200);
    assert.equal(await page.evaluate(() => window.__lookups), 15);
    assert.equal(await page.locator(".setting-flash").count(), 0);
    // The clock belongs to the browser context: the rest of this page and the next pages get a
    // running one.
    await page.clock.resume();

    // Escape with text clears the field; then it closes the dialog.
    await field.focus();
    await page.keyboard.press("Escape");
    assert.equal(await field.inputValue(), "");
    await page.keyboard.press("Escape");
    await page.locator('[role="dialog"][aria-label="Настройки"]').waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
  });

  test("key capture takes the next press anywhere and passes nothing on", async () => {
    const { page, errors } = await openSettings("shortcuts");
    await keysButton(page, "find").click();
    assert.equal(await keysButton(page, "find").innerText(), "…");
    assert.equal(await rowHint(page, "Найти в чате").innerText(), "Нажмите сочетание · Esc — отмена · Backspace — без клавиш");
    await page.keyboard.press("Shift+KeyA");
    assert.equal(await rowHint(page, "Найти в чате").innerText(), "Нужен ⌘, Ctrl или ⌥ вместе с клавишей");
    await page.keyboard.press("Control+Alt+KeyB");
    assert.equal(await rowHint(page, "Найти в чате").innerText(), "Уже занято: Изменения, Git и файлы проекта");
    // The window's own shortcut (the command centre) does not fire during capture.
    await page.keyboard.press("Control+KeyK");
    assert.equal(await page.getByRole("textbox", { name: "Действие, чат или файл проекта" }).count(), 0);
    assert.equal(await rowHint(page, "Найти в чате").innerText(), "Уже занято: Командный центр: действия, чаты, файлы");
    await page.keyboard.press("Shift+F5");
    assert.equal(await keysButton(page, "find").innerText(), "Shift+F5");
    await keysButton(page, "terminal").click();
    await page.keyboard.press("F5");
    assert.equal(await keysButton(page, "terminal").innerText(), "F5");
    await keysButton(page, "find").click();
    await page.keyboard.press("Backspace");
    assert.equal(await keysButton(page, "find").innerText(), "—");
    await shot(page, "settings-shortcuts-capture-light");
    await page.locator('.setting-row:has([data-setting-title="Найти в чате"])').getByRole("button", { name: "Сбросить" }).click();
    assert.equal(await keysButton(page, "find").innerText(), "Ctrl+F");
    assert.deepEqual(await patches(page), [
      { keybindings: { find: "Shift+F5" } },
      { keybindings: { terminal: "F5" } },
      { keybindings: { find: "" } },
      { keybindings: { find: null } },
    ]);
    // Escape during capture cancels it and leaves the dialog open.
    await keysButton(page, "back").click();
    await page.keyboard.press("Escape");
    assert.equal(await keysButton(page, "back").innerText(), "Ctrl+[");
    assert.equal(await page.locator('[role="dialog"][aria-label="Настройки"]').count(), 1);
    assert.deepEqual(errors, []);
  });

  test("computer use reads the status every 2.5 s while a permission is missing", async () => {
    const { page } = await openSettings("agent", { clock: true, scenario: { settings_get: { value: { computerUse: true } } } });
    await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "computer_status"));
    const count = async () => (await callsOf(page, "computer_status")).length;
    const first = await count();
    await page.clock.runFor(2500);
    await page.waitForFunction((n) => window.__kavraMock.calls.filter((c) => c.cmd === "computer_status").length > n, first);
    await page.clock.runFor(2500);
    await page.waitForFunction((n) => window.__kavraMock.calls.filter((c) => c.cmd === "computer_status").length > n + 1, first);
    assert.equal(await count(), first + 2);
  });

  test("providers: Escape closes only the editor; the dialog opened to add one starts on the catalogue", async () => {
    const { page, errors } = await openSettings("models", { scenarios: ["providers"] });
    await page.locator('.provider-row[data-provider="p-openai"]').getByRole("button", { name: "Изменить" }).click();
    const editor = page.locator('[role="dialog"][aria-label="Провайдер"]');
    await editor.waitFor();
    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
    assert.equal(await page.locator('[role="dialog"][aria-label="Настройки"]').count(), 1);
    await page.keyboard.press("Escape");
    await page.locator('[role="dialog"][aria-label="Настройки"]').waitFor({ state: "detached" });
    await page.evaluate(() => window.__kavraMock.emit("ui:command", { name: "open", path: "/settings/models" }));
    assert.equal(await page.locator(".settings-heading").innerText(), "Модели и провайдеры");
    assert.deepEqual(errors, []);
  });

  test("connecting the first models: the provider editor stands over the settings and takes the keys", async () => {
    const { page, errors } = await openPage(shared.browser.context, shared.server.origin, "index.html", {
      scenario: { providers_list: { value: [] } },
    });
    await page.getByRole("banner").getByRole("button", { name: "Подключить модели" }).click();
    const settings = page.locator('[role="dialog"][aria-label="Настройки"]');
    const editor = page.locator('[role="dialog"][aria-label="Провайдер"]');
    await editor.waitFor();
    await settings.waitFor();
    // What a click at the middle of the editor would hit belongs to the editor.
    const hit = await editor.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    });
    assert.equal(hit, true, "the editor is painted over the settings");
    await page.keyboard.type("Open");
    assert.equal(await page.getByRole("textbox", { name: "Найти провайдера" }).inputValue(), "Open");
    assert.equal(await page.getByRole("textbox", { name: "Найти настройку" }).inputValue(), "");
    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
    assert.equal(await settings.count(), 1);
    // The settings now take the keys themselves.
    assert.equal(await settings.evaluate((el) => el.contains(document.activeElement)), true);
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
    await page.close();
  });

  for (const theme of ["light", "dark"]) {
    test(`provider editor in ${theme}`, async () => {
      const { page, errors } = await openSettings("models", { theme, scenarios: ["providers", "account"] });
      await page.locator(".provider-row").first().waitFor();
      await page.locator(".account-line").waitFor();
      await shot(page, `settings-models-${theme}`);
      await page.getByRole("button", { name: "Добавить провайдера" }).click();
      await page.locator(".provider-catalogue").waitFor();
      await shot(page, `settings-provider-catalogue-${theme}`);
      await page.locator(".template-card", { hasText: "Свой адрес" }).click();
      await page.getByRole("textbox", { name: "Название" }).fill("Локальный");
      await page.getByRole("textbox", { name: "Адрес (Base URL)" }).fill("http://127.0.0.1:8080/v1");
      await page.getByRole("button", { name: "Загрузить список" }).click();
      await page.locator(".loaded-models").waitFor();
      await shot(page, `settings-provider-form-${theme}`);
      assert.deepEqual(errors, []);
    });
  }

  test("MCP list is read every second while a server connects, then no more", async () => {
    const { page, errors } = await openSettings("mcp", { clock: true, scenarios: ["mcp", "extensions", "import"] });
    const reads = () => page.evaluate(() => window.__kavraMock.hooks.mcp.reads());
    await page.locator('.mcp-row[data-server="everything"]').waitFor();
    assert.match(await page.locator('.mcp-row[data-server="everything"] .mcp-line').innerText(), /^Подключается…/);
    const first = await reads();
    await page.clock.runFor(1000);
    await page.waitForFunction((n) => window.__kavraMock.hooks.mcp.reads() > n, first);
    await page.clock.runFor(1000);
    await page.waitForFunction((n) => window.__kavraMock.hooks.mcp.reads() > n + 1, first);
    await page.locator('.mcp-row[data-server="everything"] .mcp-line', { hasText: "Подключён · команда · свой · 2 инструментов" }).waitFor();
    const settled = await reads();
    await page.clock.runFor(3000);
    await page.waitForTimeout(100);
    assert.equal(await reads(), settled);
    assert.deepEqual(errors, []);
  });

  for (const theme of ["light", "dark"]) {
    test(`extension sections in ${theme}`, async () => {
      const { page, errors } = await openSettings("memory", { theme, scenarios: ["memory", "mcp", "plugins", "extensions", "import"] });
      await page.locator(".note-row").first().waitFor();
      await shot(page, `settings-memory-${theme}`);
      await page.locator('.settings-sections [data-section="mcp"]').click();
      await page.locator(".mcp-row").first().waitFor();
      await shot(page, `settings-mcp-${theme}`);
      await page.locator('.mcp-row[data-server="search"]').getByRole("button", { name: "Изменить" }).click();
      await page.locator('[role="dialog"][aria-label="MCP-сервер"]').waitFor();
      await shot(page, `settings-mcp-editor-form-${theme}`);
      await page.locator('[role="dialog"][aria-label="MCP-сервер"]').getByRole("button", { name: "JSON" }).click();
      await shot(page, `settings-mcp-editor-json-${theme}`);
      // Escape closes the server editor alone.
      await page.keyboard.press("Escape");
      await page.locator('[role="dialog"][aria-label="MCP-сервер"]').waitFor({ state: "detached" });
      assert.equal(await page.locator('[role="dialog"][aria-label="Настройки"]').count(), 1);
      await page.locator('.settings-sections [data-section="plugins"]').click();
      await page.locator(".plugin-row").first().waitFor();
      await page.getByRole("textbox", { name: "Ссылка или папка плагина" }).fill("https://github.com/example/plugins");
      await page.getByRole("textbox", { name: "Ссылка или папка плагина" }).press("Enter");
      await page.locator(".plugin-candidate").first().waitFor();
      assert.equal(await page.locator(".plugin-candidate").count(), 60);
      await shot(page, `settings-plugins-preview-${theme}`);
      for (const section of ["skills", "commands", "agents", "hooks"]) {
        await page.locator(`.settings-sections [data-section="${section}"]`).click();
        await page.locator(".ext-row, .hook-row").first().waitFor();
        await shot(page, `settings-${section}-${theme}`);
      }
      await page.locator('.settings-sections [data-section="skills"]').click();
      await page.getByRole("button", { name: "Из других агентов" }).click();
      await page.locator(".import-item").first().waitFor();
      await shot(page, `settings-import-${theme}`);
      assert.deepEqual(errors, []);
    });
  }

  test("Telegram: the status every 2 s while a code waits, every 15 s once linked", async () => {
    const { page, errors } = await openSettings("telegram", { clock: true, scenarios: ["telegram"] });
    const reads = () => page.evaluate(() => window.__kavraMock.calls.filter((c) => c.cmd === "telegram_status").length);
    await page.getByRole("textbox", { name: "Токен бота" }).fill("  123:abc  ");
    await page.getByRole("button", { name: "Проверить и сохранить" }).click();
    await page.getByRole("button", { name: "Привязать аккаунт Telegram" }).click();
    await page.locator(".telegram-code").waitFor();
    const before = await reads();
    await page.clock.runFor(2000);
    await page.waitForFunction((n) => window.__kavraMock.calls.filter((c) => c.cmd === "telegram_status").length > n, before);
    await page.clock.runFor(2000);
    await page.waitForFunction((n) => window.__kavraMock.calls.filter((c) => c.cmd === "telegram_status").length > n + 1, before);
    await page.evaluate(() => window.__kavraMock.hooks.telegram.ownerWrites());
    await page.locator('[data-setting-title="Связан с @anna"]').waitFor();
    const linked = await reads();
    await page.clock.runFor(14_000);
    await page.waitForTimeout(100);
    assert.equal(await reads(), linked);
    await page.clock.runFor(1500);
    await page.waitForFunction((n) => window.__kavraMock.calls.filter((c) => c.cmd === "telegram_status").length > n, linked);
    assert.deepEqual(errors, []);
  });

  for (const theme of ["light", "dark"]) {
    test(`usage, automations and Telegram in ${theme}`, async () => {
      const { page, errors } = await openSettings("usage", { theme, scenarios: ["usage", "automations", "telegram"] });
      await page.locator(".usage-bar").first().waitFor();
      await page.locator(".usage-bar").last().hover();
      await shot(page, `settings-usage-${theme}`);
      await page.locator('.settings-sections [data-section="automations"]').click();
      await page.locator(".automation-row").first().waitFor();
      await shot(page, `settings-automations-${theme}`);
      await page.locator('.automation-row[data-task="a1"]').getByRole("button", { name: "Изменить" }).click();
      await page.locator('[role="dialog"][aria-label="Автоматизация"]').waitFor();
      await shot(page, `settings-automation-editor-${theme}`);
      await page.keyboard.press("Escape");
      await page.locator('.automation-row[data-task="a1"]').getByRole("button", { name: /История/ }).click();
      await page.locator(".history-row").first().waitFor();
      await shot(page, `settings-automation-history-${theme}`);
      await page.keyboard.press("Escape");
      await page.locator('.settings-sections [data-section="telegram"]').click();
      await page.getByRole("textbox", { name: "Токен бота" }).waitFor();
      await shot(page, `settings-telegram-${theme}`);
      await page.getByRole("textbox", { name: "Токен бота" }).fill("123:abc");
      await page.getByRole("button", { name: "Проверить и сохранить" }).click();
      await page.getByRole("button", { name: "Привязать аккаунт Telegram" }).click();
      await page.evaluate(() => window.__kavraMock.hooks.telegram.ownerWrites());
      await page.locator('[data-setting-title="Принимать задания"]').waitFor();
      await shot(page, `settings-telegram-linked-${theme}`);
      assert.deepEqual(errors, []);
    });
  }

  for (const theme of ["light", "dark"]) {
    test(`sections in ${theme}`, async () => {
      const { page, errors } = await openSettings("general", { theme });
      await page.locator('[data-setting-title="Быстрый вопрос по Alt+Space"]').waitFor();
      await shot(page, `settings-general-${theme}`);
      for (const section of ["appearance", "agent", "shortcuts", "about"]) {
        await page.locator(`.settings-sections [data-section="${section}"]`).click();
        await shot(page, `settings-${section}-${theme}`);
      }
      assert.deepEqual(errors, []);
    });
  }
});
