#!/usr/bin/env node
// First render of a 200 KB answer with 50 fenced blocks and 20 formulas through the message view's
// `Markdown` component in headless Chromium, against marked with highlight.js and KaTeX turning the
// same text into one string set with innerHTML, in the same run. Aim: a ratio of 2.5 or less.
// Each round opens both pages afresh and draws the answer once; the figure is the median.
// Run after `vite build --config bench/pages.config.ts` (`npm run bench:markdown` does both).
import { launch, startServer } from "../tests/browser/harness.mjs";

const ROUNDS = Number(process.env.ROUNDS ?? 9);
const PAGES = new URL("../dist-bench/pages/", import.meta.url).pathname;

async function measure(context, origin, file) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${origin}/bench/pages/${file}`);
  await page.waitForFunction(() => typeof window.__render === "function");
  const ms = await page.evaluate(() => window.__render());
  const blocks = await page.evaluate(() => [document.querySelectorAll("pre code").length, document.querySelectorAll(".katex").length]);
  await page.close();
  if (errors.length > 0) throw new Error(`${file}: ${errors.join("; ")}`);
  return { ms, blocks };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await startServer(PAGES);
const browser = await launch();
try {
  const ours = [];
  const peer = [];
  let shape = null;
  for (let i = 0; i < ROUNDS; i++) {
    // Interleaved, so that a busy machine weighs on both alike.
    const a = await measure(browser.context, server.origin, "markdown.html");
    const b = await measure(browser.context, server.origin, "marked.html");
    ours.push(a.ms);
    peer.push(b.ms);
    shape ??= { ours: a.blocks, peer: b.blocks };
  }
  console.log(`code blocks and formulas drawn: Markdown ${shape.ours.join(" / ")}, marked ${shape.peer.join(" / ")}`);
  console.log(`Markdown:                    ${median(ours).toFixed(1)} ms (runs ${ours.map((x) => x.toFixed(0)).join(", ")})`);
  console.log(`marked + highlight.js + KaTeX: ${median(peer).toFixed(1)} ms (runs ${peer.map((x) => x.toFixed(0)).join(", ")})`);
  console.log(`Markdown / marked = ${(median(ours) / median(peer)).toFixed(2)} (aim: at most 2.5)`);
} finally {
  await browser.close();
  await server.close();
}
