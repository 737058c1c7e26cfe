// Lays a screen out in Chromium on the mock bridge to learn where its controls sit, so that a
// real-program check can click them in the program's window (same pages, same size).
//
// Input on stdin, one JSON object: { web, dist, width, height, theme, scenario, steps }, where
// `web` is the front end's folder, `dist` the mock build, `scenario` the mock's answers (plain
// values), `scenarios` the names of the mock's scripted scenarios laid under them, and each step one of {box: selector}, {click: selector}, {wait: selector}
// (Playwright selectors), {scroll: selector, by: pixels} (turns the mouse wheel over that element), {fill:
// selector, text} (types into that field) or {press: key} (a key press, such as
// "Control+Comma"). Output: one JSON array with the box of each `box` step.

import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const input = JSON.parse(readFileSync(0, "utf8"));
const { startServer, launch, openPage } = await import(pathToFileURL(`${input.web}/tests/browser/harness.mjs`).href);

const server = await startServer(input.dist);
const browser = await launch();
try {
  const { page } = await openPage(browser.context, server.origin, "index.html", {
    scenario: input.scenario,
    scenarios: input.scenarios,
    media: { colorScheme: input.theme === "dark" ? "dark" : "light" },
  });
  await page.setViewportSize({ width: input.width, height: input.height });
  const boxes = [];
  for (const step of input.steps) {
    if (step.wait) await page.locator(step.wait).first().waitFor({ timeout: 20_000 });
    if (step.click) await page.locator(step.click).first().click({ timeout: 20_000 });
    if (step.fill) await page.locator(step.fill).first().fill(step.text, { timeout: 20_000 });
    if (step.press) await page.keyboard.press(step.press);
    if (step.scroll) {
      // A wheel over the element, as a user scrolls: the chat list tells the user's scrolling
      // from a layout change by the input that comes with it.
      await page.locator(step.scroll).first().hover();
      await page.mouse.wheel(0, step.by);
      await page.waitForTimeout(200);
    }
    if (step.box) {
      const target = page.locator(step.box).first();
      await target.waitFor({ timeout: 20_000 });
      boxes.push(await target.boundingBox());
    }
  }
  process.stdout.write(JSON.stringify(boxes) + "\n");
} finally {
  await browser.close();
  await server.close();
}
