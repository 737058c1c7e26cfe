#!/usr/bin/env node
// Folding 100,000 "agent" delta events of 20 characters and 1,000 blocks into one live run with
// one listener, against appending the same texts to one string and pushing the blocks to one
// array, in the same run. Aim: a ratio of 10 or less.
//
// The store is bundled with the mock bridge, as the mock build does, and runs over jsdom's
// window (the store reads focus and local storage).
import { build } from "esbuild";
import { JSDOM } from "jsdom";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const dom = new JSDOM("<!doctype html><html><body></body></html>", { url: "http://127.0.0.1/" });
for (const name of ["window", "document", "localStorage", "navigator", "HTMLElement"]) {
  if (!(name in globalThis) || name === "navigator") {
    Object.defineProperty(globalThis, name, { value: dom.window[name], configurable: true, writable: true });
  }
}

const src = new URL("../src/", import.meta.url).pathname;
const dir = mkdtempSync(join(tmpdir(), "kavra-bench-"));
const out = join(dir, "run_store.mjs");
await build({
  entryPoints: [join(src, "chat/run_store.ts")],
  bundle: true,
  format: "esm",
  platform: "node",
  outfile: out,
  logLevel: "warning",
  define: { "import.meta.env.MODE": '"mock"', "import.meta.env.DEV": "false" },
  plugins: [
    {
      name: "mock-bridge",
      setup(b) {
        b.onResolve({ filter: /bridge\/current$/ }, () => ({ path: join(src, "bridge/mock/current.ts") }));
      },
    },
  ],
});
const { RunStore } = await import(pathToFileURL(out).href);
rmSync(dir, { recursive: true, force: true });

const DELTAS = 100_000;
const BLOCKS = 1_000;
const piece = "двадцать символов!!!".slice(0, 20);
const block = (i) => ({ type: "tool_use", id: `t${i}`, name: "Bash", input: { command: "ls" } });

// The events are built once, outside the timed runs: both sides read the same input, and neither
// pays for making it.
const events = [];
for (let i = 0; i < DELTAS; i++) {
  events.push({ type: "delta", chatId: "c1", msgId: "a1", text: piece });
  if (i % (DELTAS / BLOCKS) === 0) events.push({ type: "block", chatId: "c1", msgId: "a1", block: block(i) });
}

function store() {
  const s = new RunStore();
  let heard = 0;
  s.subscribe(() => heard++);
  for (const e of events) s.apply(e);
  return s.get("a1").blocks.length + heard;
}

function baseline() {
  let text = "";
  const blocks = [];
  for (const e of events) {
    if (e.type === "delta") text += e.text;
    else blocks.push(e.block);
  }
  return text.length + blocks.length;
}

function cpuMs(fn) {
  const start = process.cpuUsage();
  fn();
  const used = process.cpuUsage(start);
  return (used.user + used.system) / 1000;
}

for (let i = 0; i < 2; i++) {
  store();
  baseline();
}
const best = (fn) => Math.min(...Array.from({ length: 5 }, () => cpuMs(fn)));
const baseMs = best(baseline);
const storeMs = best(store);
console.log(`string and array: ${baseMs.toFixed(2)} ms CPU`);
console.log(`live run store:   ${storeMs.toFixed(2)} ms CPU`);
console.log(`store / string and array = ${(storeMs / baseMs).toFixed(1)} (aim: at most 10)`);
process.exit(0);
