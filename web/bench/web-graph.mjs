#!/usr/bin/env node
// Lane assignment of the history graph for the 10,000 newest commits of a repository with merges
// (made here with git fast-import), against `git log --graph --oneline` over the same commits, in
// the same run. Aim: a ratio of 1.0 or less.
import { build } from "esbuild";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const COMMITS = 10_000;
const dir = mkdtempSync(join(tmpdir(), "kavra-bench-"));
const out = join(dir, "graph.mjs");
await build({
  entryPoints: [new URL("../src/workspace/git_graph.ts", import.meta.url).pathname],
  bundle: true,
  format: "esm",
  platform: "node",
  outfile: out,
  logLevel: "warning",
});
const { laneGraph } = await import(pathToFileURL(out).href);

// A main line with a side branch every 7 commits, merged back 3 commits later.
const repo = join(dir, "repo");
const git = (args, input) => execFileSync("git", ["-C", repo, ...args], { input, maxBuffer: 1 << 28 }).toString();
execFileSync("git", ["init", "-q", repo]);
let stream = "";
let mark = 0;
let time = 1_700_000_000;
const commit = (branch, parents, msg) => {
  mark += 1;
  time += 60;
  stream += `commit refs/heads/${branch}\nmark :${mark}\ncommitter Bench <b@example.com> ${time} +0000\ndata ${Buffer.byteLength(msg)}\n${msg}\n`;
  if (parents[0]) stream += `from :${parents[0]}\n`;
  for (const p of parents.slice(1)) stream += `merge :${p}\n`;
  stream += `M 644 inline f.txt\ndata ${String(mark).length}\n${mark}\n\n`;
  return mark;
};
let head = commit("main", [], "start");
let side = 0;
while (mark < COMMITS + 50) {
  if (mark % 7 === 0) side = commit("side", [head], `side ${mark}`);
  else if (side && mark % 7 === 3) {
    head = commit("main", [head, side], `merge ${mark}`);
    side = 0;
  } else if (side && mark % 2 === 0) side = commit("side", [side], `side ${mark}`);
  else head = commit("main", [head], `main ${mark}`);
}
execFileSync("git", ["-C", repo, "fast-import", "--quiet"], { input: stream, maxBuffer: 1 << 28 });

const log = git(["log", "--date-order", `-n${COMMITS}`, "--format=%H %P", "main", "side"])
  .trim()
  .split("\n")
  .map((l) => {
    const [hash, ...parents] = l.split(" ");
    return { hash, parents: parents.filter(Boolean) };
  });

const gitMs = () => {
  const start = performance.now();
  git(["log", "--graph", "--oneline", "--date-order", `-n${COMMITS}`, "main", "side"]);
  return performance.now() - start;
};
const lanesMs = () => {
  const start = performance.now();
  laneGraph(log);
  return performance.now() - start;
};
for (let i = 0; i < 3; i++) lanesMs();
const best = (fn) => Math.min(...Array.from({ length: 5 }, fn));
const g = best(gitMs);
const l = best(lanesMs);
const graph = laneGraph(log);
rmSync(dir, { recursive: true, force: true });
console.log(`${log.length} commits, graph width ${graph.width}`);
console.log(`git log --graph --oneline: ${g.toFixed(1)} ms`);
console.log(`lane assignment: ${l.toFixed(1)} ms`);
console.log(`lanes / git = ${(l / g).toFixed(2)} (aim: at most 1.0)`);
