#!/usr/bin/env node
// Checks the structure of a built front end: two pages, exactly three scripts (main, quick, shared),
// no source maps, no inline scripts, a modulepreload of the shared chunk on each page, and no
// reference to another origin. The desktop shell embeds this folder and hashes the three scripts.
import { readdirSync, readFileSync, statSync, existsSync } from "node:fs";
import { join, relative } from "node:path";
import { JSDOM } from "jsdom";

const TAG = "[A-Za-z0-9_-]{8}";
const SCRIPT_NAME = new RegExp(`^assets/(main|quick|shared)-${TAG}\\.js$`);
const PAGES = [
  { file: "index.html", entry: "main", title: "Кавра", htmlClass: "" },
  { file: "quick.html", entry: "quick", title: "Быстрый вопрос — Кавра", htmlClass: "quick" },
];
// Schemes and forms that leave the page's own origin.
const FOREIGN = /^(?:[a-z][a-z0-9+.-]*:|\/\/)/i;
const LOCAL_SCHEMES = /^(?:data:|#)/i;

function walk(dir, root = dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, root, out);
    else out.push(relative(root, p).split("\\").join("/"));
  }
  return out;
}

function foreign(ref) {
  const r = ref.trim();
  return r !== "" && !LOCAL_SCHEMES.test(r) && FOREIGN.test(r);
}

/** Returns the problems found in a built folder; empty when it is sound. */
export function checkDist(dir) {
  const problems = [];
  if (!existsSync(dir)) return [`нет папки ${dir}`];
  const files = walk(dir);
  const scripts = files.filter((f) => /\.(m?js)$/.test(f));
  const kinds = scripts.map((f) => SCRIPT_NAME.exec(f)?.[1]).filter(Boolean);
  if (scripts.length !== 3 || new Set(kinds).size !== 3) {
    problems.push(`ожидались ровно три скрипта main, quick и shared, найдено: ${scripts.join(", ") || "ни одного"}`);
  }
  for (const f of files) {
    if (f.endsWith(".map")) problems.push(`карта исходников: ${f}`);
    if (/(^|\/)(favicon\.[a-z]+|manifest\.(json|webmanifest)|site\.webmanifest|sw\.js|service-worker\.js)$/i.test(f)) {
      problems.push(`лишний файл: ${f}`);
    }
    if (!f.startsWith("assets/") && !PAGES.some((p) => p.file === f)) problems.push(`файл вне assets/: ${f}`);
  }
  for (const f of files.filter((f) => /\.(m?js|css)$/.test(f))) {
    const text = readFileSync(join(dir, f), "utf8");
    if (/[#@]\s*sourceMappingURL=/.test(text)) problems.push(`ссылка на карту исходников: ${f}`);
    if (f.endsWith(".css")) {
      for (const m of text.matchAll(/url\(\s*(['"]?)([^'")]*)\1\s*\)/g)) {
        if (foreign(m[2])) problems.push(`ссылка на другой источник в ${f}: ${m[2]}`);
      }
      for (const m of text.matchAll(/@import\s+(?:url\()?\s*['"]?([^'")\s;]+)/g)) {
        if (foreign(m[1])) problems.push(`ссылка на другой источник в ${f}: ${m[1]}`);
      }
    } else {
      for (const m of text.matchAll(/(?:\bimport|\bfrom)\s*\(?\s*["']([^"']+)["']/g)) {
        if (foreign(m[1])) problems.push(`импорт с другого источника в ${f}: ${m[1]}`);
      }
      if (/\bimport\s*\(/.test(text)) problems.push(`динамический import() в ${f}`);
    }
  }
  for (const page of PAGES) problems.push(...checkPage(dir, page, files));
  return problems;
}

function checkPage(dir, page, files) {
  const problems = [];
  const say = (text) => problems.push(`${page.file}: ${text}`);
  const path = join(dir, page.file);
  if (!existsSync(path)) return [`нет страницы ${page.file}`];
  const html = readFileSync(path, "utf8");
  if (!/^<!doctype html>/i.test(html.trimStart())) say("нет doctype");
  const doc = new JSDOM(html).window.document;
  const root = doc.documentElement;
  if (root.getAttribute("lang") !== "ru") say('у html нет lang="ru"');
  if ((root.getAttribute("class") ?? "") !== page.htmlClass) say(`класс html не «${page.htmlClass}»`);
  if (doc.title !== page.title) say(`заголовок «${doc.title}» вместо «${page.title}»`);
  const body = [...doc.body.children];
  const rootDiv = doc.getElementById("root");
  if (body.length !== 1 || !rootDiv || rootDiv.tagName !== "DIV" || rootDiv.childNodes.length !== 0) {
    say("в body должен быть только пустой div#root");
  }

  for (const el of doc.querySelectorAll("[src], [href]")) {
    const ref = el.getAttribute("src") ?? el.getAttribute("href");
    if (foreign(ref)) say(`ссылка на другой источник: ${ref}`);
  }
  for (const el of doc.querySelectorAll("*")) {
    if ([...el.attributes].some((a) => a.name.startsWith("on"))) say("встроенный обработчик события");
  }

  const scripts = [...doc.querySelectorAll("script")];
  for (const s of scripts) {
    if (!s.getAttribute("src") || s.textContent.trim() !== "") say("встроенный скрипт");
  }
  const entry = scripts.filter((s) => s.getAttribute("src"));
  const entryRe = new RegExp(`^/assets/${page.entry}-${TAG}\\.js$`);
  if (entry.length !== 1 || !entryRe.test(entry[0].getAttribute("src") ?? "")) {
    say(`ожидался один модуль /assets/${page.entry}-….js`);
  } else {
    const s = entry[0];
    if (s.getAttribute("type") !== "module" || !s.hasAttribute("crossorigin")) say("модуль без type=module или crossorigin");
  }

  const preloads = [...doc.querySelectorAll('link[rel="modulepreload"]')];
  const sharedRe = new RegExp(`^/assets/shared-${TAG}\\.js$`);
  if (!preloads.some((l) => sharedRe.test(l.getAttribute("href") ?? "") && l.hasAttribute("crossorigin"))) {
    say("нет modulepreload общего скрипта с crossorigin");
  }

  const sheets = [...doc.querySelectorAll('link[rel="stylesheet"]')];
  if (sheets.length === 0 || !/^\/assets\/shared-[A-Za-z0-9_-]{8}\.css$/.test(sheets[0].getAttribute("href") ?? "")) {
    say("первой должна идти общая таблица стилей");
  }
  if (sheets.some((l) => !l.hasAttribute("crossorigin"))) say("таблица стилей без crossorigin");

  for (const el of doc.querySelectorAll("script[src], link[href]")) {
    const ref = el.getAttribute("src") ?? el.getAttribute("href");
    if (ref.startsWith("/") && !files.includes(ref.slice(1))) say(`нет файла ${ref}`);
  }
  return problems;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const dir = process.argv[2] ?? "dist";
  const problems = checkDist(dir);
  for (const p of problems) console.error(`check:dist: ${p}`);
  if (problems.length) process.exit(1);
  console.log(`check:dist: ${dir} в порядке`);
}
