// Lays a screen out in Chromium on the mock bridge to learn where its controls sit, so that a
// real-program check can click them in the program's window (same pages, same size).
//
// Requests on stdin, one JSON object a line: { web, dist, width, height, theme, scenario,
// scenarios, steps }, where `web` is the front end's folder, `dist` the mock build, `scenario`
// the mock's answers (plain values), `scenarios` the names of the mock's scripted scenarios laid
// under them, and each step one of {box: selector}, {click: selector}, {wait: selector}
// (Playwright selectors), {scroll: selector, by: pixels} (turns the mouse wheel over that
// element), {fill: selector, text} (types into that field) or {press: key} (a key press, such as
// "Control+Comma"). Answers on stdout, one line a request, in order: a JSON array with the box
// of each `box` step, or {error: text} when the request failed.
//
// A test program keeps one locator for all its requests: the static server and the browser start
// with the first request and stay until stdin ends; each request gets a browser context of its
// own (storage, colour scheme and size as a fresh browser would have them).

import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";

let shared = null;

async function close() {
  const done = shared;
  shared = null;
  await done?.browser.close().catch(() => {});
  await done?.server.close().catch(() => {});
}

// The server and browser for a request's front end, started on first use; a browser that went
// away (a crash) is started again.
async function prepare(input) {
  const key = `${input.web}\n${input.dist}`;
  if (shared && (shared.key !== key || !shared.browser.connected())) await close();
  if (shared) return shared;
  const harness = await import(pathToFileURL(`${input.web}/tests/browser/harness.mjs`).href);
  const server = await harness.startServer(input.dist);
  try {
    shared = { key, harness, server, browser: await harness.launchBrowser() };
  } catch (error) {
    await server.close();
    throw error;
  }
  return shared;
}

async function locate(input) {
  const { harness, server, browser } = await prepare(input);
  const context = await browser.newContext();
  try {
    const { page } = await harness.openPage(context, server.origin, "index.html", {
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
    return boxes;
  } finally {
    await context.close();
  }
}

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
try {
  for await (const line of lines) {
    if (!line.trim()) continue;
    let answer;
    try {
      answer = await locate(JSON.parse(line));
    } catch (error) {
      answer = { error: String(error?.stack ?? error) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  }
} finally {
  await close();
}
