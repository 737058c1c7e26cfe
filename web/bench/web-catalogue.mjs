#!/usr/bin/env node
// Building the model catalogue from 300 service models and 20 providers of 50 models each, and
// resolving 1,000 chat keys against it, compared with JSON.parse of the same two answers, in the
// same run. Aim: a ratio of 3 or less.
import { build } from "esbuild";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const dir = mkdtempSync(join(tmpdir(), "kavra-bench-"));
const out = join(dir, "catalogue.mjs");
await build({
  entryPoints: [new URL("../src/models/catalogue.ts", import.meta.url).pathname],
  bundle: true,
  format: "esm",
  platform: "node",
  outfile: out,
  logLevel: "warning",
});
const { buildCatalogue, rememberedKey, resolveEntry } = await import(pathToFileURL(out).href);
rmSync(dir, { recursive: true, force: true });

const kinds = ["chat", "chat", "chat", "chat", "image", "video"];
const serviceText = JSON.stringify({
  models: Array.from({ length: 300 }, (_, i) => ({
    id: `model-${i}`,
    label: `Модель ${i}`,
    vendor: ["Qwen", "DeepSeek", "Kimi", "GLM", "MiniMax"][i % 5],
    kind: kinds[i % kinds.length],
    state: i % 17 === 0 ? "unknown" : "ok",
    caps: { vision: i % 2 === 0, reasoning: i % 3 === 0, think_off: i % 6 === 0, docs: i % 4 === 0 },
    price: { unit: "tokens", in: 30 + i, out: 120 + i, tiers: [{ upto: 32000, in: 30 }, { in: 60 }] },
    hint: "Быстрая модель для повседневных задач, с длинным контекстом и поддержкой картинок.",
    tag: i % 10 === 0 ? "рекомендуем" : "",
    context: 128000 + i * 1000,
  })),
});
const providersText = JSON.stringify(
  Array.from({ length: 20 }, (_, p) => ({
    id: `p${p}`,
    template: p % 2 === 0 ? "openrouter" : null,
    name: `Провайдер ${p}`,
    format: p % 3 === 0 ? "anthropic" : "openai",
    baseUrl: p % 2 === 0 ? "https://openrouter.ai/api/v1" : `https://llm${p}.example.com/v1`,
    enabled: true,
    hasKey: true,
    models: Array.from({ length: 50 }, (_, m) => ({ id: `vendor/model-${m}`, name: `Model ${m}`, reasoning: m % 2 === 0 })),
  })),
);
const service = JSON.parse(serviceText);
const providers = JSON.parse(providersText);
const chats = Array.from({ length: 1000 }, (_, i) =>
  i % 2 === 0 ? { providerId: `p${i % 20}`, model: `vendor/model-${i % 50}` } : { providerId: "kavra", model: `model-${i % 300}` },
);

function cpuMs(fn, rounds) {
  const start = process.cpuUsage();
  for (let i = 0; i < rounds; i++) fn();
  const used = process.cpuUsage(start);
  return (used.user + used.system) / 1000 / rounds;
}

let sink = 0;
const parse = () => {
  sink += JSON.parse(serviceText).models.length + JSON.parse(providersText).length;
};
const catalogue = () => {
  const c = buildCatalogue(service, providers);
  for (const chat of chats) sink += resolveEntry(c, rememberedKey(chat, null))?.key.length ?? 0;
};

const ROUNDS = Number(process.env.ROUNDS ?? 200);
for (let i = 0; i < 20; i++) {
  parse();
  catalogue();
}
const best = (fn) => Math.min(...Array.from({ length: 5 }, () => cpuMs(fn, ROUNDS)));
const parseMs = best(parse);
const catalogueMs = best(catalogue);
console.log(`JSON.parse of the two answers: ${parseMs.toFixed(3)} ms CPU`);
console.log(`catalogue and 1,000 chat keys: ${catalogueMs.toFixed(3)} ms CPU`);
console.log(`catalogue / JSON.parse = ${(catalogueMs / parseMs).toFixed(2)} (aim: at most 3)${sink < 0 ? " " : ""}`);
