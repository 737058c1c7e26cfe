#!/usr/bin/env node
// The sidebar over 10,000 chats (the mock's "many_chats" scenario: 64 folders, two years of
// chats) in headless Chromium, in its "projects" and "time" views, against a plain <ul> of the
// same titles read through the same bridge call, in the same run. Two figures for each: the first
// render (from mounting to the first paint of the list) and one search keystroke (from the input
// event to the first paint of the narrowed list). Both the sidebar and the plain list wait the
// sidebar's search delay before asking for the narrowed list, so the wait is the same on both
// sides; the figures are printed with it and the ratios without it too. Aim: the sidebar within 3
// times the plain list. Each round opens every page afresh, interleaved; the figures are medians.
// Run after `vite build --config bench/pages.config.ts` (`npm run bench:sidebar`).
import { launch, startServer } from "../tests/browser/harness.mjs";

const ROUNDS = Number(process.env.ROUNDS ?? 7);
const PAGES = new URL("../dist-bench/pages/", import.meta.url).pathname;
// One letter that keeps about a third of the titles.
const KEY = "з";
const SEARCH_DELAY_MS = 200;

async function measure(context, origin, file) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(() => (window.__kavraMockScenarios = ["many_chats"]));
  await page.goto(`${origin}/bench/pages/${file}`);
  await page.waitForFunction(() => window.__ready === true, null, { timeout: 120_000 });
  const open = await page.evaluate(() => window.__openList());
  const rows = await page.evaluate(() => window.__rows());
  const search = await page.evaluate((key) => window.__search(key), KEY);
  await page.close();
  if (errors.length > 0) throw new Error(`${file}: ${errors.join("; ")}`);
  return { open, rows, search: search.ms, found: search.rows };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const runs = (xs) => xs.map((x) => x.toFixed(0)).join(", ");

const server = await startServer(PAGES);
const browser = await launch();
try {
  const sides = { projects: "sidebar.html?view=projects", time: "sidebar.html?view=time", plain: "sidebar-plain.html" };
  const results = Object.fromEntries(Object.keys(sides).map((k) => [k, []]));
  for (let i = 0; i < ROUNDS; i++) {
    // Interleaved, so that a busy machine weighs on every side alike.
    for (const [name, file] of Object.entries(sides)) results[name].push(await measure(browser.context, server.origin, file));
  }
  const plain = results.plain;
  const plainOpen = median(plain.map((r) => r.open));
  const plainSearch = median(plain.map((r) => r.search));
  console.log(`10,000 chats; plain <ul>: ${plain[0].rows} rows drawn in ${plainOpen.toFixed(0)} ms (runs ${runs(plain.map((r) => r.open))}); ` +
    `search "${KEY}" to ${plain[0].found} rows in ${plainSearch.toFixed(0)} ms (runs ${runs(plain.map((r) => r.search))})`);
  for (const view of ["projects", "time"]) {
    const rs = results[view];
    const open = median(rs.map((r) => r.open));
    const search = median(rs.map((r) => r.search));
    console.log(`sidebar, ${view} view: ${rs[0].rows} rows drawn in ${open.toFixed(0)} ms (runs ${runs(rs.map((r) => r.open))}); ` +
      `search "${KEY}" to ${rs[0].found} rows in ${search.toFixed(0)} ms (runs ${runs(rs.map((r) => r.search))})`);
    if (rs[0].found !== plain[0].found) console.log(`  the search found ${rs[0].found} rows, the plain list ${plain[0].found}`);
    const work = (a, b) => ((a - SEARCH_DELAY_MS) / Math.max(1, b - SEARCH_DELAY_MS)).toFixed(2);
    console.log(`  sidebar / plain: first render ${(open / plainOpen).toFixed(2)}; keystroke ${(search / plainSearch).toFixed(2)}, ` +
      `${work(search, plainSearch)} without the ${SEARCH_DELAY_MS} ms wait (aim: at most 3)`);
  }
} finally {
  await browser.close();
  await server.close();
}
