import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { RESULTS, atRest, openPage, sharedBrowser } from "./harness.mjs";

const shared = sharedBrowser({ page: "index.html", results: true });

/** The main page with the picker bench, signed in with the catalogue, and the picker opened. */
async function openPicker({ scenario, media } = {}) {
  const opened = await openPage(shared.browser.context, shared.server.origin, "index.html?picker", { scenarios: ["catalogue"], scenario, media });
  const { page } = opened;
  const button = page.getByTestId("model-button");
  await page.waitForFunction(() => document.querySelector("[data-testid=model-button]")?.textContent.includes("Qwen 3.8 Max"));
  await button.click();
  await page.getByTestId("model-picker").waitFor();
  // The search field takes the focus shortly after the panel opens.
  await page.waitForFunction(() => document.activeElement?.placeholder === "Найти модель: qwen, deepseek, kimi…");
  return { ...opened, button };
}

const rowKeys = (page) => page.$$eval("[role=option]", (rows) => rows.map((r) => r.dataset.key));
// Each tab: its name and its count, after the source's mark.
const tabNames = (page) =>
  page.$$eval("[role=tab]", (tabs) => tabs.map((t) => [...t.children].slice(-2).map((c) => c.textContent).join(" ")));
const settingsPatches = (page) =>
  page.evaluate(() => window.__kavraMock.calls.filter((c) => c.cmd === "settings_set").map((c) => c.args.patch));

describe("model picker", () => {
  test("a search lists only the matching models and hides the tabs", async () => {
    const { page, errors } = await openPicker();
    assert.deepEqual(await tabNames(page), ["Кавра 10", "Anthropic 2", "LM Studio 1"]);
    await page.keyboard.type("deep");
    await page.waitForFunction(() => document.querySelectorAll("[role=option]").length === 3);
    assert.deepEqual(await rowKeys(page), ["kavra:deepseek-v4.1-flash", "kavra:deepseek-v4-pro", "p-local:deepseek-r1-distill"]);
    assert.deepEqual(await tabNames(page), []);
    await page.keyboard.type("zzz");
    await page.getByText("Нет подходящих моделей").waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the star records the favourite and brings the favourites tab", async () => {
    const { page, errors } = await openPicker();
    const row = page.locator("[role=option][data-key='kavra:glm-5.3']").last();
    await row.hover();
    await row.getByTitle("В избранное").click();
    await page.waitForFunction(() => [...document.querySelectorAll("[role=tab]")].some((t) => t.textContent.startsWith("Избранное")));
    assert.deepEqual(await settingsPatches(page), [{ favorites: ["kavra:glm-5.3"] }]);
    assert.deepEqual(await tabNames(page), ["Избранное 1", "Кавра 10", "Anthropic 2", "LM Studio 1"]);
    await page.getByRole("tab", { name: /Избранное/ }).click();
    assert.deepEqual(await rowKeys(page), ["kavra:glm-5.3"]);
    // Choosing a star does not choose the model.
    assert.match(await page.getByTestId("model-button").textContent(), /Qwen 3.8 Max/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("one source and no favourites: no tabs", async () => {
    const { page } = await openPicker({ scenario: { providers_list: { value: [] } } });
    assert.equal(await page.locator("[role=tablist]").count(), 0);
    assert.equal(await page.locator(".picker-section").first().textContent(), "Популярные");
    await page.close();
  });

  test("Down, Down, Enter chooses the second row and closes the panel", async () => {
    const { page, button, errors } = await openPicker();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.locator("[data-highlighted=true]").getAttribute("data-key"), "kavra:qwen3.8-flash");
    assert.match(await page.getByTestId("picker-card").textContent(), /^Qwen 3.8 FlashQwen/);
    await page.keyboard.press("Enter");
    await page.getByTestId("model-picker").waitFor({ state: "detached" });
    assert.match(await button.textContent(), /Qwen 3.8 Flash/);
    assert.equal(await page.getByTestId("model-pill").getAttribute("title"), "Модель: Qwen 3.8 Flash · быстрая");
    assert.deepEqual(await settingsPatches(page), [{ model: "kavra:qwen3.8-flash" }]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a service model without a price cannot be chosen while billing applies", async () => {
    const { page, button } = await openPicker();
    await page.keyboard.type("mistral");
    await page.locator("[role=option][data-key='kavra:mistral-next']").click();
    await page.getByText("Модель пока недоступна: для неё не задана цена").waitFor();
    assert.equal(await page.getByTestId("model-picker").count(), 1);
    assert.match(await button.textContent(), /Qwen 3.8 Max/);
    assert.deepEqual(await settingsPatches(page), []);
    await page.close();
  });

  test("the composer pill opens the same list above itself", async () => {
    const { page } = await openPicker();
    await page.keyboard.press("Escape");
    await page.getByTestId("model-picker").waitFor({ state: "detached" });
    const pill = page.getByTestId("model-pill");
    assert.equal(await pill.getAttribute("title"), "Модель: Qwen 3.8 Max · рекомендуем");
    await pill.click();
    await page.getByTestId("model-picker").waitFor();
    // Layout boxes, not the scaled box of the opening animation.
    const panel = await page.locator("[role=menu]").evaluate((el) => ({ bottom: el.offsetTop + el.offsetHeight, width: el.offsetWidth }));
    const anchor = await pill.boundingBox();
    assert.ok(panel.bottom <= anchor.y, "the panel sits above the pill");
    assert.equal(panel.width, 440);
    await page.close();
  });

  test("with no models at all the header offers to connect some and the composer shows no pill", async () => {
    const { page } = await openPage(shared.browser.context, shared.server.origin, "index.html?picker", {
      scenario: { providers_list: { value: [] } },
    });
    await page.getByRole("banner").getByRole("button", { name: "Подключить модели" }).waitFor();
    assert.equal(await page.getByTestId("model-pill").count(), 0);
    await page.close();
  });

  for (const colorScheme of ["light", "dark"]) {
    test(`screenshot of the open picker, ${colorScheme}`, async () => {
      const { page, errors } = await openPicker({ media: { colorScheme } });
      for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowDown");
      await atRest(page);
      await page.screenshot({ path: join(RESULTS, `picker-${colorScheme}.png`) });
      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
