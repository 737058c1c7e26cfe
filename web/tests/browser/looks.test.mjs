import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, sharedBrowser } from "./harness.mjs";

// How things look, measured in the page: what a new user meets first (the start screen, the
// composer, the settings), the code card, the slash menu, native tooltips over menus, and the
// form controls in both themes.

const shared = sharedBrowser({ page: "index.html" });
const BASE = ["catalogue", "chats", "app", "update"];

const open = (file, options) => openPage(shared.browser.context, shared.server.origin, file, options);

async function openMain({ scenarios = BASE, scenario, theme = "light", motion = "no-preference", size, init } = {}) {
  const opened = await open("index.html", { scenarios, scenario, media: { colorScheme: theme, reducedMotion: motion }, init });
  if (size) await opened.page.setViewportSize(size);
  await opened.page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "ui_ready"));
  return opened;
}

async function openSettings(page, path = "/settings") {
  await page.evaluate((p) => window.__kavraMock.emit("ui:command", { name: "open", path: p }), path);
  await page.locator('[role="dialog"][aria-label="Настройки"]').waitFor();
}

const rect = (locator) => locator.evaluate((e) => e.getBoundingClientRect().toJSON());

describe("looks", () => {
  test("an empty home shows no start screen of either kind until the providers are known", async () => {
    // Every start line and every button under the composer the page ever shows, in order.
    const record = () => {
      window.__startSeen = [];
      new MutationObserver(() => {
        const line = document.querySelector("[data-testid=start-screen] [data-testid=start-line]")?.textContent ?? null;
        const buttons = [...document.querySelectorAll("[data-testid=start-screen] .pill, [data-testid=start-screen] .btn-primary")].map((b) => b.textContent);
        const seen = JSON.stringify({ line, buttons });
        if (window.__startSeen.at(-1) !== seen) window.__startSeen.push(seen);
      }).observe(document, { childList: true, subtree: true, characterData: true });
    };
    const { page, errors } = await openMain({ scenarios: ["chats", "app", "update"], scenario: { providers_list: { value: [] } }, init: record });
    await page.getByRole("button", { name: "Подключить модели" }).last().waitFor();
    const seen = (await page.evaluate(() => window.__startSeen)).map((s) => JSON.parse(s));
    const shown = seen.filter((s) => s.line !== null);
    assert.ok(shown.length > 0);
    for (const s of shown) {
      assert.ok(!s.line.startsWith("Спросите что угодно"), `the with-model line showed: ${JSON.stringify(seen)}`);
      assert.ok(!s.buttons.includes("Объясни простыми словами, как работает"), `the suggestions showed: ${JSON.stringify(seen)}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a native tooltip leaves the button whose menu is open and comes back when it closes", async () => {
    const { page, errors } = await openMain();
    const attach = page.getByRole("button", { name: "Добавить" });
    await attach.hover();
    await attach.click();
    await page.getByRole("menu").waitFor();
    assert.equal(await attach.getAttribute("title"), null);
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    assert.equal(await attach.getAttribute("title"), "Файлы и снимок экрана");
    // Toggled by its own button too.
    await attach.click();
    await page.getByRole("menu").waitFor();
    assert.equal(await attach.getAttribute("title"), null);
    await attach.click();
    await page.getByRole("menu").waitFor({ state: "detached" });
    assert.equal(await attach.getAttribute("title"), "Файлы и снимок экрана");
    assert.deepEqual(errors, []);
    await page.close();
  });

  for (const theme of ["light", "dark"]) {
    test(`select and checkbox are drawn in the app's ${theme} theme and keep a keyboard focus ring`, async () => {
      const { page, errors } = await openMain({ scenarios: [...BASE, "providers"], theme, motion: "reduce" });
      await openSettings(page, "/settings/models");
      await page.locator('.provider-row[data-provider="p-local"]').getByRole("button", { name: "Изменить" }).click();
      const select = page.getByRole("combobox", { name: "Формат API" });
      const box = page.getByRole("checkbox", { name: /Включён/ });
      await select.waitFor();
      const look = (locator) =>
        locator.evaluate((e) => {
          const s = getComputedStyle(e);
          // A token's colour as the page resolves it.
          const token = (name) => {
            const probe = document.createElement("div");
            probe.style.color = `var(${name})`;
            document.body.append(probe);
            const color = getComputedStyle(probe).color;
            probe.remove();
            return color;
          };
          const [surface, fg, body] = ["--surface", "--fg", "--fg-body"].map(token);
          return { checked: e.checked, appearance: s.appearance, background: s.backgroundColor, image: s.backgroundImage, color: s.color, surface, fg, body, outline: s.outlineStyle, height: e.getBoundingClientRect().height };
        });

      const sel = await look(select);
      assert.equal(sel.appearance, "none");
      assert.equal(sel.background, sel.surface);
      assert.equal(sel.color, sel.body);
      assert.match(sel.image, /url\(/, "the drop-down arrow is drawn by the theme");

      const off = await look(box);
      assert.equal(off.appearance, "none");
      assert.ok(off.height >= 14 && off.height <= 20, `checkbox height ${off.height}`);
      await box.click();
      const on = await look(box);
      assert.deepEqual([off.checked, on.checked], [false, true]);
      assert.equal(on.background, on.fg, "a checked box is filled with the text colour");
      assert.match(on.image, /url\(/, "the tick is drawn by the theme");

      // The keyboard reaches both and shows where it is.
      await select.focus();
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Tab");
      assert.notEqual((await look(select)).outline, "none");
      await box.focus();
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Tab");
      assert.equal(await box.evaluate((e) => e === document.activeElement), true);
      assert.notEqual((await look(box)).outline, "none");
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test("a settings drop-down opens the theme's own list, not the system's, and takes its keys", async () => {
    const { page, errors } = await openMain({ scenarios: [...BASE, "providers"] });
    await openSettings(page, "/settings/general");
    const control = page.getByRole("combobox", { name: "Убирать старые чаты в архив" });
    await control.click();
    const list = page.getByRole("listbox", { name: "Убирать старые чаты в архив" });
    await list.waitFor();
    const look = await list.evaluate((e) => {
      const probe = document.createElement("div");
      probe.style.backgroundColor = "var(--surface)";
      document.body.append(probe);
      const surface = getComputedStyle(probe).backgroundColor;
      probe.remove();
      return { background: getComputedStyle(e).backgroundColor, surface, options: e.querySelectorAll("[role=option]").length };
    });
    assert.equal(look.background, look.surface);
    assert.ok(look.options >= 3, String(look.options));
    // The keyboard alone: the next entry down, taken with Enter; the list closes.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await list.waitFor({ state: "detached" });
    const patches = await page.evaluate(() => window.__kavraMock.calls.filter((c) => c.cmd === "settings_set").map((c) => c.args.patch));
    assert.ok(patches.some((p) => typeof p.autoArchiveDays === "number"), JSON.stringify(patches));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a code card holds its code close to its header and its bottom edge", async () => {
    const { page, errors } = await open("gallery-messages.html", { scenarios: ["files", "replies"] });
    const card = page.locator(".code-block").first();
    await card.waitFor();
    const gaps = await card.evaluate((c) => {
      const header = c.firstElementChild.getBoundingClientRect();
      const code = c.querySelector("pre code").getBoundingClientRect();
      const outer = c.getBoundingClientRect();
      return { above: code.top - header.bottom, below: outer.bottom - code.bottom };
    });
    assert.ok(gaps.above <= 14 && gaps.below <= 14, `blank space around the code: ${JSON.stringify(gaps)}`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("slash-menu icons keep their box in rows with argument hints", async () => {
    const { page, errors } = await openMain();
    await page.getByTestId("composer-input").fill("/");
    const menu = page.getByTestId("slash-menu");
    await menu.waitFor();
    const rows = await menu.getByRole("option").evaluateAll((options) =>
      options.map((o) => {
        const r = o.querySelector("svg").getBoundingClientRect();
        return { row: o.textContent.split(" ")[0], width: r.width, height: r.height };
      }),
    );
    assert.ok(rows.some((r) => r.row === "/review<на"), JSON.stringify(rows));
    for (const r of rows) assert.deepEqual([r.width, r.height], [14, 14], r.row);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("with the terminal open the slash menu shows whole over the header and scrolls to its last command", async () => {
    const { page, errors } = await openMain({ scenarios: [...BASE, "terminal"], size: { width: 1280, height: 760 } });
    const input = page.getByTestId("composer-input");
    await input.waitFor();
    await page.keyboard.press("Control+j");
    await page.waitForFunction(() => {
      const panel = document.querySelector(".terminal-panel");
      return !!panel && getComputedStyle(panel).display !== "none" && panel.getBoundingClientRect().height > 100;
    });
    await input.click();
    await input.fill("/");
    const menu = page.getByTestId("slash-menu");
    await menu.waitFor();
    const box = await page.evaluate(() => {
      const m = document.querySelector("[data-testid=slash-menu]").getBoundingClientRect();
      const field = document.querySelector("[data-testid=composer-input]").getBoundingClientRect();
      return { top: m.top, bottom: m.bottom, field: field.top };
    });
    assert.ok(box.top >= 0 && box.bottom <= box.field, JSON.stringify(box));
    // Every row the menu shows is the menu's own at that point: nothing (the header) covers it.
    const covered = await menu.getByRole("option").evaluateAll((options) =>
      options
        .map((o) => {
          const r = o.getBoundingClientRect();
          const m = o.closest("[data-testid=slash-menu]").getBoundingClientRect();
          const y = Math.max(r.top, m.top) + 2;
          if (y > Math.min(r.bottom, m.bottom)) return null;
          return o.contains(document.elementFromPoint(r.left + r.width / 2, y)) ? null : o.textContent;
        })
        .filter((t) => t !== null),
    );
    assert.deepEqual(covered, []);
    const first = await menu.getByRole("option").first().evaluate((o) => o.getBoundingClientRect().top);
    assert.ok(first >= box.top, String(first));
    // Up from the first row goes to the last, which comes into view inside the menu.
    await page.keyboard.press("ArrowUp");
    const last = await menu.getByRole("option").last().evaluate((o) => {
      const r = o.getBoundingClientRect();
      const m = o.closest("[data-testid=slash-menu]").getBoundingClientRect();
      return { selected: o.getAttribute("aria-selected"), inside: r.top >= m.top - 1 && r.bottom <= m.bottom + 1 };
    });
    assert.deepEqual(last, { selected: "true", inside: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the start composer shows two lines of text at rest, whatever the text size", async () => {
    const { page, errors } = await open("composer-check.html?start");
    const input = page.getByTestId("composer-input");
    await input.waitFor();
    const twoLines = () =>
      input.evaluate((e) => {
        const s = getComputedStyle(e);
        const want = 2 * parseFloat(s.lineHeight) + parseFloat(s.paddingTop) + parseFloat(s.paddingBottom);
        return { height: e.getBoundingClientRect().height, want };
      });
    for (const step of ["first", "typed and cleared", "larger text"]) {
      if (step === "typed and cleared") {
        await input.fill("один\nдва\nтри\nчетыре");
        await input.fill("");
      }
      // A larger text size after the box was measured (a changed font or zoom) must not leave
      // it at its old height.
      if (step === "larger text") await page.evaluate(() => (document.body.style.fontSize = "20px"));
      const { height, want } = await twoLines();
      assert.equal(Math.round(height), Math.round(want), step);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the settings list reaches its last entry in a 1000-pixel window and scrolls in a shorter one", async () => {
    const { page, errors } = await openMain({ size: { width: 1280, height: 1000 } });
    await openSettings(page);
    const list = page.locator(".settings-sections");
    const last = list.getByRole("button", { name: "О приложении" });
    const box = await rect(list.locator(".."));
    const entry = await rect(last);
    assert.ok(entry.bottom <= box.bottom, `last entry ends at ${entry.bottom}, list at ${box.bottom}`);

    await page.setViewportSize({ width: 1280, height: 600 });
    const short = await rect(list.locator(".."));
    await page.mouse.move(short.left + short.width / 2, short.top + short.height / 2);
    for (let i = 0; i < 6; i++) await page.mouse.wheel(0, 200);
    await page.waitForFunction(() => {
      const list = document.querySelector(".settings-sections");
      const entry = [...list.querySelectorAll("button")].at(-1).getBoundingClientRect();
      return entry.bottom <= list.parentElement.getBoundingClientRect().bottom + 0.5;
    });
    await last.click();
    assert.equal(await page.locator(".settings-heading").innerText(), "О приложении");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("emoji fall back to the colour emoji font in every font stack", async () => {
    const { page } = await open("gallery-messages.html", { scenarios: ["files", "replies"] });
    await page.locator(".code-block").first().waitFor();
    const stacks = await page.evaluate(() =>
      ["body", "h1, h2, h3", "pre code"].map((sel) => [sel, getComputedStyle(document.querySelector(sel)).fontFamily]),
    );
    for (const [sel, family] of stacks) assert.match(family, /"Noto Color Emoji"/, sel);
    await page.close();
  });
});
