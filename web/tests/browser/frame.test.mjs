import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { RESULTS, openPage, sharedBrowser } from "./harness.mjs";

// The main window's frame on the built page: the sidebar leaving the row for a drawer in a narrow
// window, the shortcuts through the one window handler, and the command centre, in light and dark.

const shared = sharedBrowser({ page: "index.html", results: true });

// The whole sidebar: a signed-in account and an update waiting, with the chats the test puts.
const SCENARIOS = ["catalogue", "chats", "fs_find", "editors", "pick_folder", "account", "update"];

const CHAT = {
  id: "r1",
  title: "Отчёт о продажах",
  providerId: "kavra",
  model: "qwen3.8-max",
  cwd: "/home/user/proj",
  pinned: false,
  createdAt: 1780300000,
  updatedAt: 1780300000,
  messages: [
    { id: "u1", role: "user", content: "Собери отчёт о продажах за май", status: "done", attachments: [], createdAt: 1780300000 },
    { id: "a1", role: "assistant", content: "Готово: продажи выросли на 12 % к апрелю.", status: "done", model: "qwen3.8-max", attachments: [], createdAt: 1780300001 },
  ],
};

async function openFrame({ width = 1280, colorScheme = "light" } = {}) {
  const opened = await openPage(shared.browser.context, shared.server.origin, "index.html", {
    scenarios: SCENARIOS,
    media: { colorScheme },
  });
  const { page } = opened;
  await page.setViewportSize({ width, height: 800 });
  await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "ui_ready"));
  await page.evaluate((chat) => {
    window.__kavraMock.hooks.chats.put(chat);
    window.__kavraMock.hooks.chats.put({ ...chat, id: "r2", title: "Сайт компании", cwd: "/home/user/site", updatedAt: chat.updatedAt - 100, messages: [] });
    return window.__kavraMock.emit("ui:command", { name: "open", path: "/c/r1" });
  }, CHAT);
  await page.waitForFunction(() => document.querySelector('li[data-role="assistant"]')?.textContent.includes("Готово"));
  // The chats were written after the sidebar read its list; opening one from outside reads it again.
  await page.locator(".sidebar").getByText("Сайт компании").waitFor();
  return opened;
}

const patches = (page) => page.evaluate(() => window.__kavraMock.calls.filter((c) => c.cmd === "settings_set").map((c) => c.args.patch));
const inRow = (page) => page.evaluate(() => document.querySelector(".frame > .sidebar") !== null);

describe("window frame", () => {
  test("narrow: the sidebar leaves the row, the header shows it as a drawer that a click outside closes", async () => {
    const { page, errors } = await openFrame();
    assert.equal(await inRow(page), true);
    assert.equal(await page.getByRole("button", { name: "Показать боковую панель" }).count(), 0);
    await page.setViewportSize({ width: 800, height: 800 });
    await page.getByRole("button", { name: "Показать боковую панель" }).waitFor();
    assert.equal(await inRow(page), false);
    assert.equal(await page.getByRole("button", { name: "Показать боковую панель" }).getAttribute("title"), "Показать панель (Ctrl+\\)");
    await page.keyboard.press("Control+Backslash");
    await page.locator(".drawer").waitFor({ state: "attached" });
    assert.deepEqual(await patches(page), []);
    await page.mouse.click(700, 400);
    await page.locator(".drawer").waitFor({ state: "detached" });
    // Wide again: Ctrl+\ hides the sidebar in the row and saves it.
    await page.setViewportSize({ width: 1280, height: 800 });
    // The key waits for the frame to take the new width: pressed before, it would still work the
    // drawer of the narrow window.
    await page.waitForFunction(() => document.querySelector(".frame > .sidebar") !== null);
    await page.keyboard.press("Control+Backslash");
    await page.getByRole("button", { name: "Показать боковую панель" }).waitFor();
    assert.deepEqual(await patches(page), [{ sidebar: false }]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("shortcuts reach the chat view from the composer: Ctrl+F finds, Ctrl+= and Ctrl+0 zoom once each", async () => {
    const { page, errors } = await openFrame();
    await page.getByRole("textbox", { name: "Вопрос", exact: true }).click();
    await page.keyboard.press("Control+f");
    await page.getByLabel("Найти в чате").waitFor();
    await page.getByRole("textbox", { name: "Вопрос", exact: true }).click();
    await page.keyboard.press("Control+Equal");
    await page.keyboard.press("Control+Digit0");
    assert.deepEqual(await patches(page), [{ zoom: 1.1 }, { zoom: 1 }]);
    // A new chat and back again through the history.
    await page.keyboard.press("Control+n");
    await page.waitForFunction(() => !document.querySelector('li[data-role="assistant"]'));
    await page.keyboard.press("Control+BracketLeft");
    await page.waitForFunction(() => document.querySelector('li[data-role="assistant"]')?.textContent.includes("Готово"));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the command centre: keys move through items and tabs, files search the project, Enter runs", async () => {
    const { page, errors } = await openFrame();
    await page.getByRole("textbox", { name: "Вопрос", exact: true }).click();
    await page.keyboard.press("Control+k");
    const centre = page.getByRole("dialog", { name: "Командный центр" });
    await centre.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Действие, чат или файл проекта");
    const selected = () => centre.locator('[role=option][aria-selected="true"] .centre-title').innerText();
    assert.equal(await selected(), "Новый чат");
    await page.keyboard.press("ArrowDown");
    assert.equal(await selected(), "Открыть папку проекта…");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await selected(), "Сайт компании");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await centre.getByRole("tab", { selected: true }).innerText(), "Файлы");
    await page.keyboard.type("m");
    await centre.getByText("Наберите хотя бы две буквы имени файла").waitFor();
    await page.keyboard.type("ark");
    await centre.locator(".centre-item").first().waitFor();
    assert.equal(await selected(), "markdown.rs");
    const finds = await page.evaluate(() => window.__kavraMock.calls.filter((c) => c.cmd === "fs_find").map((c) => c.args));
    assert.deepEqual(finds.at(-1), { root: "/home/user/proj", query: "mark", limit: 30 });
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Control+a");
    await page.keyboard.type("сайт");
    await centre.getByText("Сайт компании").waitFor();
    await page.keyboard.press("Enter");
    await centre.waitFor({ state: "detached" });
    await page.waitForFunction(() => !document.querySelector('li[data-role="assistant"]'));
    assert.deepEqual(errors, []);
    await page.close();
  });

  for (const colorScheme of ["light", "dark"]) {
    test(`screenshots of the frame, the drawer and the command centre, ${colorScheme}`, async () => {
      const { page, errors } = await openFrame({ colorScheme });
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), colorScheme === "dark");
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(RESULTS, `frame-${colorScheme}.png`) });
      await page.keyboard.press("Control+k");
      await page.getByRole("dialog", { name: "Командный центр" }).waitFor();
      await page.keyboard.type("о");
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(RESULTS, `frame-centre-${colorScheme}.png`) });
      await page.keyboard.press("Escape");
      await page.setViewportSize({ width: 800, height: 800 });
      await page.getByRole("button", { name: "Показать боковую панель" }).click();
      await page.locator(".drawer").waitFor({ state: "attached" });
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(RESULTS, `frame-drawer-${colorScheme}.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
