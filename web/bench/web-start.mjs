#!/usr/bin/env node
// Navigation to first render of the main page (mock build) in headless Chromium, against a bare
// React 19 page built with the same Vite config, in the same run. Aim: a ratio of 1.5 or less.
// Run after `npm run build:mock` and `vite build --mode bench`.
import { launch, startServer } from "../tests/browser/harness.mjs";

const ROUNDS = Number(process.env.ROUNDS ?? 15);
const MOCK = new URL("../dist-mock/", import.meta.url).pathname;
const BARE = new URL("../dist-bench/", import.meta.url).pathname;

// Milliseconds from the start of navigation to the first content in #root.
const FIRST_RENDER = () => {
  window.__firstRender = null;
  new MutationObserver(() => {
    const root = document.getElementById("root");
    if (window.__firstRender === null && root && root.childElementCount > 0) window.__firstRender = performance.now();
  }).observe(document, { childList: true, subtree: true });
};

async function measure(context, origin, path) {
  const page = await context.newPage();
  await page.addInitScript(FIRST_RENDER);
  await page.goto(origin + path);
  await page.waitForFunction(() => window.__firstRender !== null);
  const ms = await page.evaluate(() => window.__firstRender);
  await page.close();
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const mock = await startServer(MOCK);
const bare = await startServer(BARE);
const browser = await launch();
try {
  const main = [];
  const base = [];
  for (let i = 0; i < ROUNDS; i++) {
    // Interleaved, so that a busy machine weighs on both alike.
    main.push(await measure(browser.context, mock.origin, "/index.html"));
    base.push(await measure(browser.context, bare.origin, "/bench/bare/bare.html"));
  }
  const ratio = median(main) / median(base);
  console.log(`web-start: main ${median(main).toFixed(1)} ms, bare React ${median(base).toFixed(1)} ms, ratio ${ratio.toFixed(2)} (aim ≤ 1.5)`);
} finally {
  await browser.close();
  await mock.close();
  await bare.close();
}
