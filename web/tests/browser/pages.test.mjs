import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { PNG } from "pngjs";
import { DIST, RESULTS, calls, openPage, sharedBrowser } from "./harness.mjs";

const shared = sharedBrowser({ page: "gallery.html", results: true });

const open = (file, options) => openPage(shared.browser.context, shared.server.origin, file, options);

function assertOnlyOwnFiles(requests) {
  assert.ok(requests.length > 0);
  for (const r of requests) {
    if (r.url.startsWith("data:")) continue;
    const url = new URL(r.url);
    assert.equal(r.method, "GET", r.url);
    assert.equal(url.origin, shared.server.origin, `request to another origin: ${r.url}`);
    assert.ok(existsSync(join(DIST, decodeURIComponent(url.pathname))), `not a file of dist-mock: ${r.url}`);
  }
}

async function assertClean(page, errors) {
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(errors, []);
}

describe("start-up", () => {
  for (const row of [
    {
      name: "main page",
      file: "index.html",
      // The chat's own loads come after the page's start-up calls; empty answers keep them from retrying.
      // The sidebar reads the chat list and the update state; the frame opens a new chat, whose view
      // reads the providers.
      scenario: { local_chats_list: { value: [] }, providers_list: { value: [] } },
      expected: ["settings_get", "auth_status", "agent_runs", "app_info", "ui_ready", "local_chats_list", "update_status", "providers_list"],
    },
    {
      name: "quick page",
      file: "quick.html",
      // The card asks for the model catalogue and sizes the window in its first render's effects.
      scenario: { providers_list: { value: [] }, quick_resize: { value: null } },
      expected: ["settings_get", "providers_list", "quick_resize", "auth_status", "app_info"],
    },
  ]) {
    test(`${row.name}: own files only, no policy violation, calls in start-up order`, async () => {
      const { page, requests, errors } = await open(row.file, { scenario: row.scenario });
      await page.waitForFunction((n) => window.__kavraMock.calls.length >= n, row.expected.length);
      await page.evaluate(() => window.__kavraMock.settled());
      assert.deepEqual(await calls(page), row.expected);
      // settings_get alone came before the first render; the rest after it.
      assert.equal(await page.evaluate(() => window.__firstRenderCall), 1);
      assertOnlyOwnFiles(requests);
      await assertClean(page, errors);
      await page.close();
    });
  }

  test("the main page takes the platform and the quick page is transparent", async () => {
    const main = await open("index.html");
    await main.page.waitForFunction(() => document.documentElement.dataset.platform === "linux");
    const bg = await main.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(255, 255, 255)");
    await main.page.close();

    const quick = await open("quick.html");
    const quickBg = await quick.page.evaluate(() =>
      [document.documentElement, document.body, document.getElementById("root")].map((el) => getComputedStyle(el).backgroundColor),
    );
    assert.deepEqual(quickBg, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
    assert.equal(await quick.page.evaluate(() => document.documentElement.className), "quick");
    await assertClean(quick.page, quick.errors);
    await quick.page.close();
  });
});

function pixel(png, x, y) {
  const i = (png.width * Math.round(y) + Math.round(x)) * 4;
  return "#" + [0, 1, 2].map((k) => png.data[i + k].toString(16).padStart(2, "0")).join("");
}

async function centre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// Waits until an element's own pop-in has ended, so its box is its final one.
const settle = (page, selector) =>
  page.waitForFunction(
    (s) => {
      const els = [...document.querySelectorAll(s)];
      return els.length > 0 && els.every((el) => el.getAnimations().every((a) => a.playState === "finished"));
    },
    selector,
  );

describe("gallery", () => {
  test("screenshots and token colours in both themes", async () => {
    const { page, requests, errors } = await open("gallery.html", { media: { colorScheme: "light" } });
    await page.setViewportSize({ width: 1280, height: 1900 });
    await page.evaluate(() => document.fonts.ready);
    for (const row of [
      { theme: "light", expected: ["#ffffff", "#231f20", "#e9a30c"] },
      { theme: "dark", expected: ["#231f20", "#ffffff", "#f4b740"] },
    ]) {
      await page.evaluate((dark) => document.documentElement.classList.toggle("dark", dark), row.theme === "dark");
      const shot = await page.screenshot({ animations: "disabled" });
      writeFileSync(join(RESULTS, `gallery-${row.theme}.png`), shot);
      const png = PNG.sync.read(shot);
      const button = await centre(page, "#sample-primary");
      const spark = await centre(page, "#sample-spark");
      assert.deepEqual([pixel(png, 2, 2), pixel(png, button.x, button.y), pixel(png, spark.x, spark.y)], row.expected, row.theme);
    }
    assertOnlyOwnFiles(requests);
    await assertClean(page, errors);
    await page.close();
  });

  test("the system theme is followed both ways without a reload; light ignores it", async () => {
    const { page, errors } = await open("gallery.html", { media: { colorScheme: "light" } });
    const dark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
    assert.equal(await dark(), false);
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
    const themes = await page.evaluate(() => window.__kavraMock.windowCalls.filter((c) => c.method === "setTheme").map((c) => c.args[0]));
    assert.ok(themes.length >= 1 && themes.every((t) => t === null), JSON.stringify(themes));
    await assertClean(page, errors);
    await page.close();

    const light = await open("gallery.html", { media: { colorScheme: "dark" }, scenario: { settings_get: { value: { theme: "light" } } } });
    assert.equal(await light.page.evaluate(() => document.documentElement.classList.contains("dark")), false);
    const lightThemes = await light.page.evaluate(() => window.__kavraMock.windowCalls.map((c) => c.args[0]));
    assert.deepEqual(lightThemes, ["light"]);
    await light.page.close();
  });

  test("reduced motion stops the caret after 0.01ms, once", async () => {
    const read = (page) =>
      page.evaluate(() => {
        const s = getComputedStyle(document.querySelector("#streaming-sample p"), "::after");
        return { duration: s.animationDuration, count: s.animationIterationCount, name: s.animationName };
      });
    const normal = await open("gallery.html");
    assert.deepEqual(await read(normal.page), { duration: "1s", count: "infinite", name: "caret-pulse" });
    await normal.page.close();

    const reduced = await open("gallery.html", { media: { reducedMotion: "reduce" } });
    const got = await read(reduced.page);
    const ms = parseFloat(got.duration) * (got.duration.endsWith("ms") ? 1 : 1000);
    assert.ok(Math.abs(ms - 0.01) < 1e-9, got.duration);
    assert.equal(got.count, "1");
    await reduced.page.close();
  });

  test("the caret pulses by its colour and its mask's size, never by opacity or transform (a layer of its own, made anew at each move)", async () => {
    const { page } = await open("gallery.html");
    const frames = await page.evaluate(() => {
      for (const sheet of document.styleSheets) {
        const find = (rules) => {
          for (const rule of rules) {
            if (rule instanceof CSSKeyframesRule && rule.name === "caret-pulse") return rule;
            if (rule.cssRules) {
              const inner = find(rule.cssRules);
              if (inner) return inner;
            }
          }
          return null;
        };
        const rule = find(sheet.cssRules);
        if (rule) return [...rule.cssRules].map((k) => ({ key: k.keyText, props: [...k.style].sort() }));
      }
      return null;
    });
    assert.ok(frames && frames.length > 0, "no caret-pulse keyframes");
    for (const frame of frames) {
      assert.ok(!frame.props.some((p) => p === "opacity" || p === "transform" || p === "scale"), JSON.stringify(frame));
      assert.ok(frame.props.includes("background-color") && frame.props.includes("mask-size"), JSON.stringify(frame));
    }
    await page.close();
  });

  test("code follows --code-font, 12.5px without it", async () => {
    const { page } = await open("gallery.html");
    const size = () => page.evaluate(() => getComputedStyle(document.querySelector("#code-sample")).fontSize);
    assert.equal(await size(), "13px");
    await page.evaluate(() => document.documentElement.style.removeProperty("--code-font"));
    assert.equal(await size(), "12.5px");
    await page.evaluate(() => window.__kavraMock.emit("settings:changed", { codeFontSize: 16 }));
    assert.equal(await size(), "16px");
    await page.close();
  });

  test("double-click selects text only where selection is allowed", async () => {
    const { page } = await open("gallery.html");
    const selected = () => page.evaluate(() => window.getSelection().toString());
    // Double-click on the first word, not on the empty end of the line.
    await page.dblclick("#plain-text", { position: { x: 12, y: 10 } });
    assert.equal(await selected(), "");
    await page.dblclick("#selectable-text", { position: { x: 12, y: 10 } });
    assert.notEqual((await selected()).trim(), "");
    await page.dblclick("#text-input", { position: { x: 30, y: 20 } });
    const range = await page.evaluate(() => {
      const el = document.querySelector("#text-input");
      return el.selectionEnd - el.selectionStart;
    });
    assert.ok(range > 0);
    await page.close();
  });

  test("the fonts load from the built files", async () => {
    const { page, requests } = await open("gallery.html");
    const checks = await page.evaluate(async () => {
      const faces = ["400 16px Manrope", "500 16px Manrope", "600 16px Manrope", "700 16px Manrope", "500 16px Unbounded"];
      await Promise.all(faces.map((f) => document.fonts.load(f, "Aя")));
      return faces.map((f) => document.fonts.check(f, "Aя"));
    });
    assert.deepEqual(checks, [true, true, true, true, true]);
    assertOnlyOwnFiles(requests);
    await page.close();
  });

  test("menu, dialog and avatars", async () => {
    const { page, errors } = await open("gallery.html");
    const view = page.viewportSize();
    const menuBox = () => page.locator('[role="menu"]').boundingBox();

    await page.click("#menu-bottom");
    await settle(page, '[role="menu"]');
    const anchor = await page.locator("#menu-bottom").boundingBox();
    const menu = await menuBox();
    assert.ok(Math.abs(anchor.y - 6 - (menu.y + menu.height)) < 0.6, `menu ends ${anchor.y - menu.y - menu.height}px above its anchor`);
    assert.ok(menu.y >= 8 && menu.x >= 8 && menu.x + menu.width <= view.width - 8);
    assert.equal(menu.width, 260);
    await page.mouse.click(900, 200);
    assert.equal(await page.locator('[role="menu"]').count(), 0);
    await page.click("#menu-bottom");
    assert.equal(await page.locator('[role="menu"]').count(), 1);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator('[role="menu"]').count(), 0);

    await page.click("#dialog-open");
    await settle(page, '[role="dialog"]');
    assert.equal((await page.locator('[role="dialog"]').boundingBox()).width, 560);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator('[role="dialog"]').count(), 0);
    await page.click("#dialog-open");
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('[role="dialog"]').count(), 0);

    await page.waitForFunction(() => document.querySelector("#avatar-broken").textContent === "ИС");
    const texts = await page.evaluate(() => ["#avatar-name", "#avatar-empty"].map((s) => document.querySelector(s).textContent));
    assert.deepEqual(texts, ["АП", "?"]);
    const font = await page.evaluate(() => getComputedStyle(document.querySelector("#avatar-name span")).fontSize);
    assert.ok(Math.abs(parseFloat(font) - 40 * 0.36) < 0.01, font);

    await page.click("#toast-error");
    const failed = page.locator(".toast", { hasText: "Не удалось сохранить" });
    await settle(page, ".toast");
    assert.equal(await failed.getAttribute("data-kind"), "error");
    assert.ok((await failed.boundingBox()).width <= 560);
    await failed.getByRole("button", { name: "Закрыть" }).click();
    assert.equal(await failed.count(), 0);
    await assertClean(page, errors);
    await page.close();
  });
});
