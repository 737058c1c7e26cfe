#!/usr/bin/env node
// The file viewer's work on a 199,999-character TypeScript file: highlighting and cutting it into
// self-contained lines, against highlight.js's `highlight` alone on the same text, in the same run.
// Aim: a ratio of 1.5 or less.
import { build } from "esbuild";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const dir = mkdtempSync(join(tmpdir(), "kavra-bench-"));
const out = join(dir, "highlight.mjs");
await build({
  stdin: {
    contents: 'export { highlightLines } from "./src/workspace/shared/highlight.ts"; export { default as hljs } from "highlight.js/lib/common";',
    resolveDir: new URL("..", import.meta.url).pathname,
    loader: "ts",
  },
  bundle: true,
  format: "esm",
  platform: "node",
  outfile: out,
  logLevel: "warning",
});
const { highlightLines, hljs } = await import(pathToFileURL(out).href);
rmSync(dir, { recursive: true, force: true });

// Real-looking TypeScript: interfaces, block comments across lines, strings, generics.
const CHUNK = `/**
 * A queued follow-up of one chat, sent when the answer ends.
 */
export interface FollowUp<T extends string = string> {
  id: T;
  text: string; // what the user typed
  files: readonly string[];
}

export function take(queue: FollowUp[], id: string): FollowUp | undefined {
  const at = queue.findIndex((f) => f.id === id && f.text !== "");
  return at < 0 ? undefined : queue.splice(at, 1)[0];
}
`;
let text = "";
while (text.length < 199_999) text += CHUNK;
text = text.slice(0, 199_999);

function wallMs(fn, rounds) {
  const start = performance.now();
  for (let i = 0; i < rounds; i++) fn();
  return (performance.now() - start) / rounds;
}

let sink = 0;
const plain = () => {
  sink += hljs.highlight(text, { language: "typescript", ignoreIllegals: true }).value.length;
};
const viewer = () => {
  sink += highlightLines(text, "typescript").length;
};

const ROUNDS = Number(process.env.ROUNDS ?? 5);
for (let i = 0; i < 3; i++) {
  plain();
  viewer();
}
const best = (fn) => Math.min(...Array.from({ length: 5 }, () => wallMs(fn, ROUNDS)));
const plainMs = best(plain);
const viewerMs = best(viewer);
console.log(`${text.length} characters, ${text.split("\n").length} lines`);
console.log(`highlight.js alone: ${plainMs.toFixed(1)} ms`);
console.log(`viewer lines: ${viewerMs.toFixed(1)} ms`);
console.log(`viewer / highlight.js = ${(viewerMs / plainMs).toFixed(2)} (aim: at most 1.5)${sink < 0 ? " " : ""}`);
