#!/usr/bin/env node
// Opening the settings dialog on each of its 16 sections in headless Chromium, from mounting to
// the first paint, against the foundation's Dialog holding a static body of as many elements, in
// the same run. Each round opens every section and its static twin, interleaved; the figures are
// medians. Aim: the settings dialog within 2 times the static dialog. Run after
// `vite build --config bench/pages.config.ts` (`npm run bench:settings-open`).
import { launch, startServer } from "../tests/browser/harness.mjs";

const ROUNDS = Number(process.env.ROUNDS ?? 5);
const PAGES = new URL("../dist-bench/pages/", import.meta.url).pathname;
const SECTIONS = ["general", "appearance", "models", "agent", "automations", "telegram", "shortcuts", "memory", "mcp", "plugins", "skills", "commands", "agents", "hooks", "usage", "about"];
const SCENARIOS = ["catalogue", "app", "providers", "memory", "mcp", "plugins", "extensions", "import", "usage", "automations", "telegram"];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await startServer(PAGES);
const browser = await launch();
try {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript((names) => (window.__kavraMockScenarios = names), SCENARIOS);
  await page.goto(`${server.origin}/bench/pages/settings-open.html`);
  await page.waitForFunction(() => window.__ready === true, null, { timeout: 120_000 });
  const results = Object.fromEntries(SECTIONS.map((s) => [s, { dialog: [], plain: [], elements: 0 }]));
  for (let i = 0; i < ROUNDS; i++) {
    for (const id of SECTIONS) {
      const d = await page.evaluate((s) => window.__openSection(s), id);
      const p = await page.evaluate((n) => window.__openStatic(n), d.elements);
      results[id].dialog.push(d.ms);
      results[id].plain.push(p.ms);
      results[id].elements = d.elements;
    }
  }
  if (errors.length > 0) throw new Error(errors.join("; "));
  let worst = 0;
  for (const id of SECTIONS) {
    const r = results[id];
    const dialog = median(r.dialog);
    const plain = median(r.plain);
    const ratio = dialog / Math.max(0.1, plain);
    worst = Math.max(worst, ratio);
    console.log(`${id.padEnd(12)} ${String(r.elements).padStart(5)} elements: dialog ${dialog.toFixed(1)} ms, static ${plain.toFixed(1)} ms, ratio ${ratio.toFixed(2)}`);
  }
  console.log(`worst section: ${worst.toFixed(2)} (aim: at most 2)`);
} finally {
  await browser.close();
  await server.close();
}
