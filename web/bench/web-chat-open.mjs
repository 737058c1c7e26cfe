#!/usr/bin/env node
// Opening a stored chat of 1,000 messages (about 2 MB of Markdown, questions and answers in turn,
// answers with headings, lists, links, inline code and fenced blocks) in headless Chromium, drawn
// by the chat screen's message list (UserMessage, AssistantMessage in MessageList, which draws the
// end of the chat first and older messages as the reader scrolls up to them) in a box of the
// window's height, against all the messages set as plain paragraphs with one innerHTML, in the
// same run. Measured from the start of the drawing to the
// list's first paint, with the script's part (up to the elements being in the document) shown
// apart. Aim: a ratio of 3 or less. Each round opens both pages afresh; the figure is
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
  const { ms, script } = await page.evaluate(() => window.__open());
  const drawn = await page.evaluate(() => ({
    shape: window.__shape,
    messages: document.querySelectorAll("[data-role]").length,
    code: document.querySelectorAll("pre code").length,
  }));
  // The rest of the chat drawn afterwards, as the find bar draws it (the message view only).
  const rest = file === "chat-open.html" ? (await page.evaluate(() => window.__showAll())).ms : null;
  await page.close();
  if (errors.length > 0) throw new Error(`${file}: ${errors.join("; ")}`);
  return { ms, script, rest, drawn };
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
    ours.push(a);
    peer.push(b);
    drawn ??= { ours: a.drawn, peer: b.drawn };
  }
  const s = drawn.ours.shape;
  console.log(`chat: ${s.messages} messages, ${s.chars} characters, ${s.bytes} bytes (UTF-8), ${s.fences} fenced blocks`);
  console.log(`drawn: message view ${drawn.ours.messages} messages with ${drawn.ours.code} code blocks, plain page ${drawn.peer.messages} messages`);
  const row = (name, rs) => {
    const ms = rs.map((r) => r.ms);
    const script = median(rs.map((r) => r.script));
    console.log(`${name} ${median(ms).toFixed(0)} ms to first paint, of which script ${script.toFixed(0)} ms (runs ${runs(ms)})`);
    return { median: median(ms), best: Math.min(...ms) };
  };
  const a = row("message view:   ", ours);
  const b = row("plain innerHTML:", peer);
  const rest = ours.map((r) => r.rest);
  console.log(`message view, the other ${s.messages - drawn.ours.messages} messages drawn afterwards (find): ${median(rest).toFixed(0)} ms to paint (runs ${runs(rest)})`);
  // The best runs too: other work on the machine only ever adds to a run.
  console.log(`message view / innerHTML = ${(a.median / b.median).toFixed(2)} median, ${(a.best / b.best).toFixed(2)} best (aim: at most 3)`);
} finally {
  await browser.close();
  await server.close();
}
