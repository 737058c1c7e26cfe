#!/usr/bin/env node
// What the composer works out when a file is taken off a video request to Seedance 2.0 in reference
// mode: the text's references renumbered, then the check, the hint and the Latin rule on the result,
// for a 4,000-character request with 60 references, 10,000 times, against one
// `String.prototype.replace` of the same text with the reference pattern, in the same run.
// Aim: a ratio of 3 or less.
//
// The Latin rule remembers the last text it saw. A request changes with every keystroke, so the
// rounds cycle through 16 texts that differ in a word: the rule never answers from that memory
// across rounds, only the hint's second look at the same text within a round does, as in the
// composer. The replace cycles through the same texts.
import { build } from "esbuild";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const dir = mkdtempSync(join(tmpdir(), "kavra-bench-"));
const out = join(dir, "rules.mjs");
await build({
  entryPoints: [new URL("../src/media/rules.ts", import.meta.url).pathname],
  bundle: true,
  format: "esm",
  platform: "node",
  outfile: out,
  logLevel: "warning",
});
const { renumberReferences, checkRequest, requestHint, isLatin } = await import(pathToFileURL(out).href);
rmSync(dir, { recursive: true, force: true });

const MODEL = "ark/doubao-seedance-2-0-260128";
// Nine pictures, three videos and a sound: the most Seedance 2.0 takes, so the check passes all
// its rules and the hint is the reference-mode one.
const KINDS = [...Array(9).fill("image"), ...Array(3).fill("video"), "audio"];
const REMOVED = 0;
const AFTER = KINDS.filter((_, i) => i !== REMOVED);
const TEXTS = 16;
const CHARS = 4_000;
const REFS = 60;

// References as people write them: Russian and English kind words, with and without a space
// before the number, to every file of the list, the removed first picture among them.
const REF_FORMS = [
  (n) => `@картинка${n}`,
  (n) => `@фото ${n}`,
  (n) => `@image${n}`,
  (n) => `@img ${n}`,
  (n) => `@видео${1 + (n % 3)}`,
  (n) => `@ролик ${1 + (n % 3)}`,
  (n) => `@video${1 + (n % 3)}`,
  (n) => `@звук1`,
];
const FILLER = [
  "сделай плавный пролёт камеры над городом",
  "освещение как на закате",
  "персонаж идёт по мосту",
  "держи цвета и одежду",
  "«slow dolly zoom»",
  "в конце камера поднимается к небу",
  "движение как в",
  "фон размыт",
];

function request(variant) {
  const parts = [];
  let refs = 0;
  for (let i = 0; refs < REFS; i++) {
    parts.push(FILLER[(i + variant) % FILLER.length]);
    if (i % 2 === 1) parts.push(REF_FORMS[refs % REF_FORMS.length](1 + (refs % 9)), refs++ % 5 === 4 ? "." : ",");
  }
  let text = `Вариант ${variant}: ${parts.join(" ")} `;
  // Padded with plain words to the length; the references all come before the padding.
  while (text.length < CHARS) text += FILLER[text.length % FILLER.length] + ", ";
  // One flat string, as a text field's value is: a cut of a joined string is a view into it, and
  // every character read through a view costs more on both sides.
  return text.slice(0, CHARS).split("").join("");
}

const texts = Array.from({ length: TEXTS }, (_, v) => request(v));
const PATTERN = /@(\s*)([^\s\d@]+?)(\s*)(\d+)/gu;
const refCount = texts[0].match(PATTERN).length;
if (refCount !== REFS) throw new Error(`${refCount} references`);

function cpuMs(fn) {
  const start = process.cpuUsage();
  fn();
  const used = process.cpuUsage(start);
  return (used.user + used.system) / 1000;
}

const ROUNDS = Number(process.env.ROUNDS ?? 10_000);
let sink = 0;
const plain = () => {
  for (let i = 0; i < ROUNDS; i++) sink += texts[i % TEXTS].replace(PATTERN, "@$1$2$3$4").length;
};
let last = null;
const rules = () => {
  for (let i = 0; i < ROUNDS; i++) {
    const text = renumberReferences(texts[i % TEXTS], KINDS, REMOVED);
    const check = checkRequest("video", MODEL, AFTER, text);
    const hint = requestHint("video", MODEL, AFTER, text, false);
    const latin = isLatin(text);
    sink += text.length + (check?.length ?? 0) + (hint?.length ?? 0) + (latin ? 1 : 0);
    last = { text, check, hint, latin };
  }
};

// Warm-up, so that both sides run optimised code.
const warm = Number(process.env.WARM ?? 1_000);
for (let i = 0; i < warm; i++) {
  texts[i % TEXTS].replace(PATTERN, "@$1$2$3$4");
  renumberReferences(texts[i % TEXTS], KINDS, REMOVED);
}
rules();
plain();
const TRIES = 5;
const plainRuns = [];
const rulesRuns = [];
for (let t = 0; t < TRIES; t++) {
  // Interleaved, so that a busy machine weighs on both alike.
  plainRuns.push(cpuMs(plain));
  rulesRuns.push(cpuMs(rules));
}
const plainMs = Math.min(...plainRuns);
const rulesMs = Math.min(...rulesRuns);
const runs = (xs) => xs.map((x) => x.toFixed(0)).join(", ");
console.log(`${TEXTS} texts of ${CHARS} characters, ${REFS} references each; ${ROUNDS} rounds; ${KINDS.length} files, the first picture removed`);
console.log(`result: ${last.text.length} characters left, check ${JSON.stringify(last.check)}, Latin ${last.latin}, hint "${last.hint?.slice(0, 40)}…"`);
console.log(`one replace with the reference pattern: ${plainMs.toFixed(1)} ms CPU (runs ${runs(plainRuns)})`);
console.log(`renumbering, check, hint and Latin rule: ${rulesMs.toFixed(1)} ms CPU (runs ${runs(rulesRuns)})`);
console.log(`rules / replace = ${(rulesMs / plainMs).toFixed(2)} (aim: at most 3)${sink < 0 ? " " : ""}`);
