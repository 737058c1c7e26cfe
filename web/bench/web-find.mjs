#!/usr/bin/env node
// Recomputing the find-in-chat matches (`findMatches` over the list) in the chat of the chat-open
// bench, 1,000 messages drawn by the message view in headless Chromium, against the page's whole
// text (`document.body.innerText`, lower-cased) searched with indexOf for every occurrence of the
// same query, on the same page in the same run. Both start from a painted page, as a recomputation
// does 120 ms after a change. Aim: a ratio of 3 or less for each query. Each round opens the page
// afresh and times both in turn a few times; the figure is the median of all of them.
// Run after `vite build --config bench/pages.config.ts` (`npm run bench:find` does both).
import { launch, startServer } from "../tests/browser/harness.mjs";

const ROUNDS = Number(process.env.ROUNDS ?? 5);
const REPEATS = 5;
const PAGES = new URL("../dist-bench/pages/", import.meta.url).pathname;
// A word of nearly every answer, a rarer one, a phrase from the code blocks, and one found nowhere.
// The highlighter splits the code phrase between elements, so only the page's text finds it: a
// match never spans text nodes.
const QUERIES = ["ФАЙЛ", "каталог", "for n in range", "нет такого слова"];

async function round(context, origin) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${origin}/bench/pages/chat-open.html`);
  await page.waitForFunction(() => window.__ready === true, null, { timeout: 120_000 });
  await page.evaluate(() => window.__open());
  const out = await page.evaluate(
    async ({ queries, repeats }) => {
      // Each search starts from a painted page, so neither pays for the other's leftovers.
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const rows = {};
      for (const q of queries) {
        rows[q] = { ours: [], peer: [], count: null };
        for (let i = 0; i < repeats; i++) {
          await frame();
          const [a, n] = window.__find(q);
          await frame();
          const [b, m] = window.__findText(q);
          rows[q].ours.push(a);
          rows[q].peer.push(b);
          rows[q].count = [n, m];
        }
      }
      return rows;
    },
    { queries: QUERIES, repeats: REPEATS },
  );
  await page.close();
  if (errors.length > 0) throw new Error(errors.join("; "));
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await startServer(PAGES);
const browser = await launch();
try {
  const all = Object.fromEntries(QUERIES.map((q) => [q, { ours: [], peer: [], count: null }]));
  for (let i = 0; i < ROUNDS; i++) {
    const rows = await round(browser.context, server.origin);
    for (const q of QUERIES) {
      all[q].ours.push(...rows[q].ours);
      all[q].peer.push(...rows[q].peer);
      all[q].count = rows[q].count;
    }
  }
  for (const q of QUERIES) {
    const { ours, peer, count } = all[q];
    const a = median(ours);
    const b = median(peer);
    console.log(
      `«${q}»: findMatches ${a.toFixed(1)} ms (${count[0]} matches), innerText + indexOf ${b.toFixed(1)} ms (${count[1]}): ` +
        `${(a / b).toFixed(2)} median, ${(Math.min(...ours) / Math.min(...peer)).toFixed(2)} best (aim: at most 3)`,
    );
  }
} finally {
  await browser.close();
  await server.close();
}
