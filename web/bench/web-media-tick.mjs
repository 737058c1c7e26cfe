#!/usr/bin/env node
// The main thread's busy time of a 300-message chat open in the chat view while 20 video
// generations of the service tick their elapsed time for 60 s, against the same chat with no
// generation, in the same run (headless Chromium, the mock bridge). Busy time is the renderer's
// task time as Chromium's Performance domain counts it (TaskDuration). The figure held to the aim
// is the 60 s after the chat is drawn; the whole visit, from opening the page to the end of the
// 60 s, is shown beside it, since drawing the chat weighs the same on both sides and shows how much
// the minute's difference counts against it. Aim: at most 1.2. Each round opens both pages
// afresh, one after the other; the figures are medians.
// Run after `vite build --config bench/pages.config.ts` (`npm run bench:media-tick`).
import { launch, startServer } from "../tests/browser/harness.mjs";

const ROUNDS = Number(process.env.ROUNDS ?? 3);
const SECONDS = Number(process.env.DURATION ?? 60);
const RUNS = 20;
const PAGES = new URL("../dist-bench/pages/", import.meta.url).pathname;

async function busy(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { task: m.TaskDuration * 1000, script: m.ScriptDuration * 1000, layout: (m.LayoutDuration + m.RecalcStyleDuration) * 1000 };
}

const minus = (a, b) => ({ task: a.task - b.task, script: a.script - b.script, layout: a.layout - b.layout });

async function measure(context, origin, runs) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // A fresh storage: no run of an earlier page is left in the shared list.
  await page.addInitScript(() => {
    localStorage.clear();
    window.__kavraMockScenarios = ["chats"];
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  const start = await busy(cdp);
  await page.goto(`${origin}/bench/pages/media-tick.html?runs=${runs}`);
  await page.waitForFunction(() => window.__ready === true, null, { timeout: 120_000 });
  const drawn = await busy(cdp);
  const before = await page.evaluate(() => window.__drawn());
  await page.waitForTimeout(SECONDS * 1000);
  const end = await busy(cdp);
  const after = await page.evaluate(() => window.__drawn());
  await cdp.detach();
  await page.close();
  if (errors.length > 0) throw new Error(`runs=${runs}: ${errors.join("; ")}`);
  return { window: minus(end, drawn), visit: minus(end, start), before, after };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const runs = (xs) => xs.map((x) => x.toFixed(0)).join(", ");

const server = await startServer(PAGES);
const browser = await launch();
try {
  const ticking = [];
  const idle = [];
  for (let i = 0; i < ROUNDS; i++) {
    // One after the other, so that each has the machine's share alone and a busy machine weighs on both alike.
    ticking.push(await measure(browser.context, server.origin, RUNS));
    idle.push(await measure(browser.context, server.origin, 0));
  }
  const t = ticking[0];
  console.log(`chat: ${idle[0].before.messages} messages drawn; with ${RUNS} runs ${t.before.messages}, ` +
    `${t.after.statuses} status lines, "${t.before.sample}" at the start, "${t.after.sample}" after ${SECONDS} s`);
  const row = (name, rs) => {
    const w = rs.map((r) => r.window.task);
    const v = rs.map((r) => r.visit.task);
    const s = median(rs.map((r) => r.window.script));
    const l = median(rs.map((r) => r.window.layout));
    console.log(`${name} ${SECONDS} s: ${median(w).toFixed(0)} ms busy (script ${s.toFixed(0)}, style and layout ${l.toFixed(0)}; runs ${runs(w)}); ` +
      `whole visit ${median(v).toFixed(0)} ms (runs ${runs(v)})`);
    return { window: median(w), visit: median(v) };
  };
  const a = row(`${RUNS} runs ticking:`, ticking);
  const b = row("no run:          ", idle);
  console.log(`the ${RUNS} runs add ${((a.window - b.window) / SECONDS).toFixed(1)} ms of busy time a second; ` +
    `whole visit ${(a.visit / b.visit).toFixed(2)}`);
  console.log(`ticking / no run = ${(a.window / Math.max(1, b.window)).toFixed(2)} over the ${SECONDS} s (aim: at most 1.2)`);
} finally {
  await browser.close();
  await server.close();
}
