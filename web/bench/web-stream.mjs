#!/usr/bin/env node
// 6,000 deltas of an answer, each delivered as soon as the page has taken the last one, into the
// last answer of a 300-message chat drawn by the message view (run store, AssistantMessage,
// ThrottledMarkdown), against a bare page appending the same deltas to a <pre>, in the same run.
// Measured from the first delta to the frame that shows the whole answer: the main thread's busy
// time (the renderer's TaskDuration) and the longest task (PerformanceObserver "longtask", which
// sees tasks of 50 ms and more). Aim: at most 3 times the bare page's busy time.
// Run after `vite build --config bench/pages.config.ts` (`npm run bench:stream` does both).
import { launch, startServer } from "../tests/browser/harness.mjs";

const ROUNDS = Number(process.env.ROUNDS ?? 7);
const STREAM_LIMIT_MS = 180_000;
const PAGES = new URL("../dist-bench/pages/", import.meta.url).pathname;

// Collects long tasks from the page's start; the bench keeps those inside its window.
const LONG_TASKS = () => {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: "longtask", buffered: true });
};

async function taskSeconds(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "TaskDuration").value;
}

async function measure(context, origin, file) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(LONG_TASKS);
  await page.goto(`${origin}/bench/pages/${file}`);
  await page.waitForFunction(() => window.__ready === true, null, { timeout: 120_000 });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  const from = await page.evaluate(() => performance.now());
  const before = await taskSeconds(cdp);
  const wall = await page.evaluate(async (limit) => {
    const start = performance.now();
    const late = new Promise((_, reject) => setTimeout(() => reject(new Error("the answer was not shown whole in time")), limit));
    await Promise.race([window.__stream(), late]);
    return performance.now() - start;
  }, STREAM_LIMIT_MS);
  const busy = ((await taskSeconds(cdp)) - before) * 1000;
  const longest = await page.evaluate((t) => Math.max(0, ...window.__longTasks.filter((e) => e.start >= t).map((e) => e.duration)), from);
  await cdp.detach();
  await page.close();
  if (errors.length > 0) throw new Error(`${file}: ${errors.join("; ")}`);
  return { busy, longest, wall };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const longestText = (ms) => (ms === 0 ? "none of 50 ms or more" : `${ms.toFixed(0)} ms`);

const server = await startServer(PAGES);
const browser = await launch();
try {
  const chat = [];
  const bare = [];
  for (let i = 0; i < ROUNDS; i++) {
    // Interleaved, so that a busy machine weighs on both alike.
    chat.push(await measure(browser.context, server.origin, "stream.html"));
    bare.push(await measure(browser.context, server.origin, "stream-bare.html"));
  }
  const row = (name, runs) => {
    const busy = median(runs.map((r) => r.busy));
    const wall = median(runs.map((r) => r.wall));
    const longest = Math.max(...runs.map((r) => r.longest));
    console.log(`${name} busy ${busy.toFixed(0)} ms of ${wall.toFixed(0)} ms, longest task ${longestText(longest)} (busy runs ${runs.map((r) => r.busy.toFixed(0)).join(", ")})`);
    return { busy, best: Math.min(...runs.map((r) => r.busy)) };
  };
  const a = row("300-message chat:", chat);
  const b = row("bare <pre>:       ", bare);
  // The best runs too: other work on the machine only ever adds to a run's busy time.
  console.log(`chat / bare busy time = ${(a.busy / b.busy).toFixed(2)} median, ${(a.best / b.best).toFixed(2)} best (aim: at most 3)`);
} finally {
  await browser.close();
  await server.close();
}
