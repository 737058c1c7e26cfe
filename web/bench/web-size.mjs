#!/usr/bin/env node
// Sizes of the built front end against the reference figures: each chunk unpacked, and all files
// unpacked and Brotli-compressed (as the desktop shell embeds them). Aim at a ratio of 1.0 or less;
// above 1.25 fails.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const REFERENCE = {
  "main script": 651_582,
  "shared script": 1_174_548,
  "shared style sheet": 102_220,
  "all files": 3_125_126,
  "all files, Brotli": 1_431_790,
};
const FAIL_ABOVE = 1.25;

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else out.push(p);
  }
  return out;
}

const dir = process.argv[2] ?? "dist";
const files = walk(dir);
const brotli = (buf) =>
  brotliCompressSync(buf, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: buf.length } })
    .length;
const sizeOf = (re) => files.filter((f) => re.test(relative(dir, f))).reduce((n, f) => n + statSync(f).size, 0);

let unpacked = 0;
let packed = 0;
for (const f of files) {
  const buf = readFileSync(f);
  unpacked += buf.length;
  packed += brotli(buf);
}
const measured = {
  "main script": sizeOf(/^assets\/main-[^/]+\.js$/),
  "shared script": sizeOf(/^assets\/shared-[^/]+\.js$/),
  "shared style sheet": sizeOf(/^assets\/shared-[^/]+\.css$/),
  "all files": unpacked,
  "all files, Brotli": packed,
};

let failed = false;
for (const [name, reference] of Object.entries(REFERENCE)) {
  const ratio = measured[name] / reference;
  const verdict = ratio > FAIL_ABOVE ? "FAIL" : ratio > 1 ? "over aim" : "ok";
  if (ratio > FAIL_ABOVE) failed = true;
  console.log(`web-size: ${name.padEnd(20)} ${String(measured[name]).padStart(9)} / ${String(reference).padStart(9)} = ${ratio.toFixed(3)} ${verdict}`);
}
process.exit(failed ? 1 : 0);
