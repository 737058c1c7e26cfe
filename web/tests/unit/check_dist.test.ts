// @vitest-environment node
import { afterAll, describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checkDist } from "../../scripts/check-dist.mjs";

const root = mkdtempSync(join(tmpdir(), "kavra-check-dist-"));
afterAll(() => rmSync(root, { recursive: true, force: true }));

function page(entry: string, title: string, htmlClass: string, extraHead = "") {
  const cls = htmlClass ? ` class="${htmlClass}"` : "";
  return `<!doctype html>
<html lang="ru"${cls}>
  <head>
    <meta charset="UTF-8" />
    <title>${title}</title>
    <script type="module" crossorigin src="/assets/${entry}-AAAAAAAA.js"></script>
    <link rel="modulepreload" crossorigin href="/assets/shared-BBBBBBBB.js">
    <link rel="stylesheet" crossorigin href="/assets/shared-CCCCCCCC.css">${extraHead}
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>`;
}

type Files = Record<string, string>;

function soundDist(): Files {
  return {
    "index.html": page("main", "Кавра", ""),
    "quick.html": page("quick", "Быстрый вопрос — Кавра", "quick"),
    "assets/main-AAAAAAAA.js": 'import{a}from"./shared-BBBBBBBB.js";a();',
    "assets/quick-AAAAAAAA.js": 'import{a}from"./shared-BBBBBBBB.js";a();',
    "assets/shared-BBBBBBBB.js": "export function a(){}",
    "assets/shared-CCCCCCCC.css": '@font-face{src:url(/assets/m-DDDDDDDD.woff2)}.x{mask:url("data:image/svg+xml,<svg xmlns=\'http://www.w3.org/2000/svg\'/>")}',
    "assets/m-DDDDDDDD.woff2": "w",
  };
}

function write(name: string, files: Files): string {
  const dir = join(root, name);
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(join(dir, path, ".."), { recursive: true });
    writeFileSync(join(dir, path), text);
  }
  return dir;
}

const cli = (dir: string) => spawnSync(process.execPath, ["scripts/check-dist.mjs", dir], { encoding: "utf8" });

describe("check:dist", () => {
  it("passes a sound dist, and its command exits 0 on it and 1 on a broken one", () => {
    const dir = write("sound", soundDist());
    expect(checkDist(dir)).toEqual([]);
    expect(cli(dir).status).toBe(0);
    const broken = soundDist();
    broken["assets/main-AAAAAAAA.js.map"] = "{}";
    const r = cli(write("broken", broken));
    expect(r.status).toBe(1);
    expect(r.stderr).toMatch(/карта исходников/);
  });

  const rows: { name: string; change: (f: Files) => void; complaint: RegExp }[] = [
    { name: "a fourth script", change: (f) => (f["assets/extra-EEEEEEEE.js"] = "1"), complaint: /три скрипта/ },
    { name: "a source map", change: (f) => (f["assets/shared-BBBBBBBB.js.map"] = "{}"), complaint: /карта исходников/ },
    {
      name: "a sourceMappingURL comment",
      change: (f) => (f["assets/shared-BBBBBBBB.js"] += "\n//# sourceMappingURL=shared.js.map"),
      complaint: /карту исходников/,
    },
    {
      name: "an inline script",
      change: (f) => (f["index.html"] = page("main", "Кавра", "", "\n    <script>window.x=1</script>")),
      complaint: /встроенный скрипт/,
    },
    {
      name: "no modulepreload",
      change: (f) => (f["quick.html"] = f["quick.html"].replace(/\s*<link rel="modulepreload"[^>]*>/, "")),
      complaint: /modulepreload/,
    },
    {
      name: "a page referring to another origin",
      change: (f) => (f["index.html"] = page("main", "Кавра", "", '\n    <link rel="stylesheet" href="https://fonts.example/a.css">')),
      complaint: /другой источник/,
    },
    {
      name: "a style sheet loading a font from another origin",
      change: (f) => (f["assets/shared-CCCCCCCC.css"] += "@font-face{src:url(//cdn.example/f.woff2)}"),
      complaint: /другой источник/,
    },
    {
      name: "a script importing from another origin",
      change: (f) => (f["assets/main-AAAAAAAA.js"] = 'import"https://cdn.example/x.js";'),
      complaint: /другого источника/,
    },
    { name: "a dynamic import", change: (f) => (f["assets/main-AAAAAAAA.js"] += 'import("./shared-BBBBBBBB.js")'), complaint: /динамический/ },
    { name: "a favicon", change: (f) => (f["favicon.ico"] = "i"), complaint: /лишний файл/ },
    {
      name: "the quick page without its class",
      change: (f) => (f["quick.html"] = page("quick", "Быстрый вопрос — Кавра", "")),
      complaint: /класс html/,
    },
  ];
  for (const row of rows) {
    it(`fails on ${row.name}`, () => {
      const files = soundDist();
      row.change(files);
      const problems = checkDist(write(row.name.replace(/\W+/g, "-"), files));
      expect(problems.join("\n")).toMatch(row.complaint);
    });
  }
});
