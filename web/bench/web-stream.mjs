#!/usr/bin/env node
// 6,000 deltas of an answer, each delivered as soon as the page has taken the last one, into the
// last answer of a 300-message chat drawn by the message view (run store, AssistantMessage,
// ThrottledMarkdown), against a bare page appending the same deltas to a <pre>, in the same run.
// Measured from the first delta to the frame that shows the whole answer: the main thread's busy
// time (the renderer's TaskDuration) and the longest task (PerformanceObserver "longtask", which
// sees tasks of 50 ms and more). Aim: at most 3 times the bare page's busy time.
// Then a 50 KB answer with 16 code fences and 12 formulas streams into both pages the same way,
// with the renderer's trace on, which times every task of the page's main thread: the longest one
// is the figure there (aim: no task over 16 ms, one frame).
// Run after `vite build --config bench/pages.config.ts` (`npm run bench:stream` does both).
import { launch, startServer } from "../tests/browser/harness.mjs";

const ROUNDS = Number(process.env.ROUNDS ?? 7);
const LONG_ROUNDS = Number(process.env.LONG_ROUNDS ?? 3);
const STREAM_LIMIT_MS = 180_000;
const PAGES = process.env.STREAM_PAGES ?? new URL("../dist-bench/pages/", import.meta.url).pathname;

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

/**
 * Starts the renderer's trace of main-thread tasks; the returned function ends it and gives the
 * longest task, in ms, of the busiest renderer main thread (the page's; others are idle or gone),
 * and the largest style recalculation there, in elements.
 */
async function traceTasks(cdp) {
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  await cdp.send("Tracing.start", { traceConfig: { includedCategories: ["disabled-by-default-devtools.timeline", "devtools.timeline"] } });
  return async () => {
    const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.end");
    await complete;
    const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
    const threads = new Map();
    for (const e of events) {
      if (!mains.has(`${e.pid}:${e.tid}`)) continue;
      const t = threads.get(`${e.pid}:${e.tid}`) ?? { busy: 0, longest: 0, restyled: 0 };
      threads.set(`${e.pid}:${e.tid}`, t);
      // A style recalculation's element count comes with its end.
      const restyled = e.name === "UpdateLayoutTree" ? (e.args?.elementCount ?? e.args?.data?.elementCount ?? e.args?.endData?.elementCount ?? 0) : 0;
      t.restyled = Math.max(t.restyled, restyled);
      if (e.name !== "RunTask" || e.ph !== "X") continue;
      t.busy += e.dur;
      t.longest = Math.max(t.longest, e.dur);
    }
    const main = [...threads.values()].sort((a, b) => b.busy - a.busy)[0] ?? { longest: 0, restyled: 0 };
    return { longest: main.longest / 1000, restyled: main.restyled };
  };
}

async function measure(context, origin, file, traced = false) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(LONG_TASKS);
  await page.goto(`${origin}/bench/pages/${file}`);
  await page.waitForFunction(() => window.__ready === true, null, { timeout: 120_000 });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  const stopTrace = traced ? await traceTasks(cdp) : null;
  const from = await page.evaluate(() => performance.now());
  const before = await taskSeconds(cdp);
  const wall = await page.evaluate(async (limit) => {
    const start = performance.now();
    const late = new Promise((_, reject) => setTimeout(() => reject(new Error("the answer was not shown whole in time")), limit));
    await Promise.race([window.__stream(), late]);
    return performance.now() - start;
  }, STREAM_LIMIT_MS);
  const busy = ((await taskSeconds(cdp)) - before) * 1000;
  const observed = await page.evaluate((t) => Math.max(0, ...window.__longTasks.filter((e) => e.start >= t).map((e) => e.duration)), from);
  const trace = stopTrace ? await stopTrace() : { longest: observed, restyled: 0 };
  await cdp.detach();
  await page.close();
  if (errors.length > 0) throw new Error(`${file}: ${errors.join("; ")}`);
  return { busy, longest: trace.longest, restyled: trace.restyled, wall };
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

  const longChat = [];
  const longBare = [];
  for (let i = 0; i < LONG_ROUNDS; i++) {
    longChat.push(await measure(browser.context, server.origin, "stream.html?long", true));
    longBare.push(await measure(browser.context, server.origin, "stream-bare.html?long", true));
  }
  console.log("50 KB answer with code and formulas, every main-thread task traced:");
  const traced = (name, runs) => {
    const longest = Math.max(...runs.map((r) => r.longest));
    console.log(
      `${name} busy ${median(runs.map((r) => r.busy)).toFixed(0)} ms of ${median(runs.map((r) => r.wall)).toFixed(0)} ms, ` +
        `longest task ${longest.toFixed(1)} ms (runs ${runs.map((r) => r.longest.toFixed(1)).join(", ")}), ` +
        `largest style recalculation ${Math.max(...runs.map((r) => r.restyled))} elements`,
    );
  };
  traced("300-message chat:", longChat);
  traced("bare <pre>:       ", longBare);
} finally {
  await browser.close();
  await server.close();
}
