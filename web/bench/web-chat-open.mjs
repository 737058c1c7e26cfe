#!/usr/bin/env node
// Opening a stored chat of 1,000 messages (about 2 MB of Markdown, questions and answers in turn,
// answers with headings, lists, links, inline code and fenced blocks) in headless Chromium, drawn
// by the message view (UserMessage, AssistantMessage), against the same messages set as plain
// paragraphs with one innerHTML, in the same run. Measured from the start of the drawing to the
// list's first paint. Aim: a ratio of 3 or less. Each round opens both pages afresh; the figure is
// the median. Run after `vite build --config bench/pages.config.ts` (`npm run bench:chat-open`).
import { launch, startServer } from "../tests/browser/harness.mjs";

const ROUNDS = Number(process.env.ROUNDS ?? 7);
const PAGES = new URL("../dist-bench/pages/", import.meta.url).pathname;

async function measure(context, origin, file) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${origin}/bench/pages/${file}`);
  await page.waitForFunction(() => window.__ready === true, null, { timeout: 120_000 });
  const ms = await page.evaluate(() => window.__open());
  const drawn = await page.evaluate(() => ({
    shape: window.__shape,
    messages: document.querySelectorAll("[data-role]").length,
    code: document.querySelectorAll("pre code").length,
  }));
  await page.close();
  if (errors.length > 0) throw new Error(`${file}: ${errors.join("; ")}`);
  return { ms, drawn };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const runs = (xs) => xs.map((x) => x.toFixed(0)).join(", ");

const server = await startServer(PAGES);
const browser = await launch();
try {
  const ours = [];
  const peer = [];
  let drawn = null;
  for (let i = 0; i < ROUNDS; i++) {
    // Interleaved, so that a busy machine weighs on both alike.
    const a = await measure(browser.context, server.origin, "chat-open.html");
    const b = await measure(browser.context, server.origin, "chat-plain.html");
    ours.push(a.ms);
    peer.push(b.ms);
    drawn ??= { ours: a.drawn, peer: b.drawn };
  }
  const s = drawn.ours.shape;
  console.log(`chat: ${s.messages} messages, ${s.chars} characters, ${s.bytes} bytes (UTF-8), ${s.fences} fenced blocks`);
  console.log(`drawn: message view ${drawn.ours.messages} messages with ${drawn.ours.code} code blocks, plain page ${drawn.peer.messages} messages`);
  console.log(`message view:     ${median(ours).toFixed(0)} ms to first paint (runs ${runs(ours)})`);
  console.log(`plain innerHTML:  ${median(peer).toFixed(0)} ms to first paint (runs ${runs(peer)})`);
  // The best runs too: other work on the machine only ever adds to a run.
  const best = Math.min(...ours) / Math.min(...peer);
  console.log(`message view / innerHTML = ${(median(ours) / median(peer)).toFixed(2)} median, ${best.toFixed(2)} best (aim: at most 3)`);
} finally {
  await browser.close();
  await server.close();
}
