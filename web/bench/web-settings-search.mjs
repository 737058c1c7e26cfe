#!/usr/bin/env node
// Ranking every entry of the settings search (sections, setting rows, shortcuts) for 50 typed
// queries, against a plain lower-case `includes` filter over the same titles, in the same run.
// Aim: a ratio of 3 or less.
import { build } from "esbuild";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const dir = mkdtempSync(join(tmpdir(), "kavra-bench-"));
const out = join(dir, "search.mjs");
await build({
  entryPoints: [new URL("../src/settings/search.ts", import.meta.url).pathname],
  bundle: true,
  format: "esm",
  platform: "node",
  outfile: out,
  logLevel: "warning",
});
const { searchSettings, SEARCH_ENTRIES } = await import(pathToFileURL(out).href);
rmSync(dir, { recursive: true, force: true });

// What a user types, letter by letter, into the field: prefixes of real titles and words, "ё"
// and upper case, several words, and queries that find nothing.
const WORDS = ["тема", "Тёмная", "авто", "уведомления", "клавиши", "модель субагентов", "mcp", "шрифт кода", "telegram", "zzz"];
const QUERIES = WORDS.flatMap((w) => [1, 2, 3, 4, 5].map((n) => w.slice(0, Math.ceil((w.length * n) / 5))));
if (QUERIES.length !== 50) throw new Error(`${QUERIES.length} queries`);
const titles = SEARCH_ENTRIES.map((e) => e.title);

function cpuMs(fn, rounds) {
  const start = process.cpuUsage();
  for (let i = 0; i < rounds; i++) fn();
  const used = process.cpuUsage(start);
  return (used.user + used.system) / 1000 / rounds;
}

let sink = 0;
const plain = () => {
  for (const q of QUERIES) {
    const lower = q.toLowerCase();
    sink += titles.filter((t) => t.toLowerCase().includes(lower)).length;
  }
};
const ranked = () => {
  for (const q of QUERIES) sink += searchSettings(q).length;
};

const ROUNDS = Number(process.env.ROUNDS ?? 200);
for (let i = 0; i < 50; i++) {
  plain();
  ranked();
}
const best = (fn) => Math.min(...Array.from({ length: 5 }, () => cpuMs(fn, ROUNDS)));
const plainMs = best(plain);
const rankedMs = best(ranked);
console.log(`${SEARCH_ENTRIES.length} entries, ${QUERIES.length} queries`);
console.log(`plain includes filter: ${plainMs.toFixed(3)} ms CPU`);
console.log(`ranked settings search: ${rankedMs.toFixed(3)} ms CPU`);
console.log(`ranked / plain = ${(rankedMs / plainMs).toFixed(2)} (aim: at most 3)${sink < 0 ? " " : ""}`);
