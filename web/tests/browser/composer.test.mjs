import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { RESULTS, openPage, sharedBrowser } from "./harness.mjs";

// The composer in the real browser: drafts across key switches, reloads and a full store, a file
// mention through the mock's file search, and the start screen in both themes.

const shared = sharedBrowser({ page: "composer-check.html", results: true });
const SCENARIOS = ["extensions", "dialogs", "fs_find"];

async function open(query = "") {
  const opened = await openPage(shared.browser.context, shared.server.origin, `composer-check.html${query}`, { scenarios: SCENARIOS });
  await opened.page.getByTestId("composer-input").waitFor();
  return { ...opened, box: opened.page.getByTestId("composer-input") };
}

// The box's text once a key switch or a reload has drawn it: the draft is put in after the click's
// own frame, which a loaded machine can leave undrawn when the click returns.
const valueOf = async (page, box, text) => {
  await page
    .waitForFunction((t) => document.querySelector("[data-testid=composer-input]")?.value === t, text, { timeout: 20_000 })
    .catch(() => {});
  return box.inputValue();
};

const storedDrafts = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("kavra-drafts") ?? "{}"));

describe("composer in the browser", () => {
  test("a draft survives switching draft keys and a reload", async () => {
    const { page, box, errors } = await open();
    await page.clock.install();
    await box.fill("черновик А");
    // Switching at once writes the draft of the key that goes away.
    await page.getByTestId("key-chat:b").click();
    assert.equal(await valueOf(page, box, ""), "");
    await box.fill("черновик Б");
    await page.clock.runFor(500);
    assert.deepEqual(
      Object.fromEntries(Object.entries(await storedDrafts(page)).map(([k, d]) => [k, d.text])),
      { "chat:a": "черновик А", "chat:b": "черновик Б" },
    );
    await page.reload();
    await box.waitFor();
    assert.equal(await valueOf(page, box, "черновик А"), "черновик А");
    await page.getByTestId("key-chat:b").click();
    assert.equal(await valueOf(page, box, "черновик Б"), "черновик Б");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("60 drafts of 150,000 characters: the store fills up and the newest is kept after a reload", async () => {
    const { page, box, errors } = await open("?key=chat:59");
    await page.clock.install();
    // As many older drafts as the store takes, the oldest first.
    const seeded = await page.evaluate(() => {
      const text = "с".repeat(150_000);
      const fits = (n) => {
        const drafts = {};
        for (let i = 0; i < n; i++) drafts[`chat:${i}`] = { text, files: [], at: Date.now() - (60 - i) * 60_000 };
        try {
          localStorage.setItem("kavra-drafts", JSON.stringify(drafts));
          return true;
        } catch {
          return false;
        }
      };
      // The largest count the store takes, found by halving.
      let lo = 0;
      let hi = 59;
      while (lo < hi) {
        const mid = Math.ceil((lo + hi) / 2);
        if (fits(mid)) lo = mid;
        else hi = mid - 1;
      }
      fits(lo);
      return lo;
    });
    assert.ok(seeded > 5 && seeded < 59, `the store took ${seeded} drafts`);
    const newest = "н".repeat(150_000);
    // Typed in one input event, as a fill: a paste this long would become a file.
    await box.evaluate((el, text) => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, text);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }, newest);
    await page.clock.runFor(500);
    const kept = Object.keys(await storedDrafts(page));
    assert.ok(kept.includes("chat:59"));
    // Only the oldest gave way: what is left is a run of the newest seeded drafts.
    const others = kept.filter((k) => k !== "chat:59").map((k) => Number(k.slice(5))).sort((a, b) => a - b);
    assert.ok(others.length < seeded && others.length > 0);
    assert.deepEqual(others, Array.from({ length: others.length }, (_, i) => seeded - others.length + i));
    await page.reload();
    await box.waitFor();
    assert.equal((await box.inputValue()).length, newest.length);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("an @ mention asks the file search and attaches the chosen file", async () => {
    const { page, box, errors } = await open("?folder=/work/proj");
    await box.pressSequentially("глянь @ma");
    await page.getByTestId("mention-menu").waitFor();
    const finds = await page.evaluate(() => window.__kavraMock.calls.filter((c) => c.cmd === "fs_find").map((c) => c.args));
    assert.deepEqual(finds.at(-1), { root: "/work/proj", query: "ma", limit: 12 });
    await page.keyboard.press("Enter");
    assert.equal(await box.inputValue(), "глянь @src/main.rs ");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__composerSent?.length === 1);
    const sent = await page.evaluate(() => window.__composerSent[0]);
    assert.equal(sent.text, "глянь @src/main.rs");
    assert.deepEqual(sent.files, [{ path: "/work/proj/src/main.rs", name: "main.rs" }]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  for (const theme of ["light", "dark"]) {
    test(`the start screen in the ${theme} theme`, async () => {
      const { page, errors } = await open(`?start&theme=${theme}`);
      await page.clock.setFixedTime(new Date(2026, 5, 1, 10, 0, 0));
      await page.reload();
      await page.getByTestId("start-screen").waitFor();
      assert.equal(await page.getByTestId("greeting").textContent(), "Доброе утро");
      await page.getByRole("button", { name: "Объясни простыми словами, как работает" }).click();
      assert.equal(await page.getByTestId("composer-input").inputValue(), "Объясни простыми словами, как работает ");
      await page.screenshot({ path: join(RESULTS, `composer-start-${theme}.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
