// @vitest-environment node
import { afterAll, describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { findCycles } from "../../scripts/check-cycles.mjs";

const root = mkdtempSync(join(tmpdir(), "kavra-check-cycles-"));
afterAll(() => rmSync(root, { recursive: true, force: true }));

let n = 0;
function folder(files: Record<string, string>): string {
  const dir = join(root, String(n++));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  return dir;
}

describe("check-cycles", () => {
  it.each([
    ["a plain import", { "a.ts": 'import { b } from "./b";', "b.ts": 'import { a } from "./a";' }, ["a.ts", "b.ts", "a.ts"]],
    ["a type-only import", { "a.tsx": 'import type { B } from "./b";', "b.ts": 'import { a } from "./a";' }, ["a.tsx", "b.ts", "a.tsx"]],
    ["a re-export", { "a.ts": 'export { b } from "./b";', "b.ts": 'export * from "./a";' }, ["a.ts", "b.ts", "a.ts"]],
    ["a dynamic import", { "a.ts": 'export const b = () => import("./b");', "b.ts": 'import "./a";' }, ["a.ts", "b.ts", "a.ts"]],
    ["a folder's index", { "a.ts": 'import "./lib";', "lib/index.ts": 'import "../a";' }, ["a.ts", "lib/index.ts", "a.ts"]],
    ["a module importing itself", { "a.ts": 'import "./a";' }, ["a.ts", "a.ts"]],
  ])("finds a circle through %s", (_, files, circle) => {
    expect(findCycles(folder(files))).toEqual([{ circle, modules: [...new Set(circle)].sort() }]);
  });

  it("names every module of a group and one path through it", () => {
    const dir = folder({
      "dialog.tsx": 'import { VIEWS } from "./views";',
      "views.tsx": 'import "./one"; import "./two";',
      "one.tsx": 'import type { P } from "./dialog";',
      "two.tsx": 'import type { P } from "./dialog";',
      "apart/x.ts": 'import "./y";',
      "apart/y.ts": 'import "./x";',
    });
    expect(findCycles(dir)).toEqual([
      { circle: ["apart/x.ts", "apart/y.ts", "apart/x.ts"], modules: ["apart/x.ts", "apart/y.ts"] },
      { circle: ["dialog.tsx", "views.tsx", "one.tsx", "dialog.tsx"], modules: ["dialog.tsx", "one.tsx", "two.tsx", "views.tsx"] },
    ]);
  });

  it("passes a graph without circles, shared modules and packages included", () => {
    const dir = folder({
      "dialog.tsx": 'import { VIEWS } from "./views"; import type { P } from "./props"; import { useState } from "react";',
      "views.tsx": 'import type { P } from "./props"; import "./dialog.css";',
      "props.ts": 'import type { ComponentType } from "react"; // import "./dialog"',
      "dialog.css": "",
    });
    expect(findCycles(dir)).toEqual([]);
  });

  it("fails the command on a circle and passes it without one", () => {
    const script = join(__dirname, "../../scripts/check-cycles.mjs");
    const bad = spawnSync(process.execPath, [script, folder({ "a.ts": 'import "./b";', "b.ts": 'import "./a";' })], { encoding: "utf8" });
    expect(bad.status).toBe(1);
    expect(bad.stderr).toContain("круг импортов a.ts -> b.ts -> a.ts");
    const good = spawnSync(process.execPath, [script, folder({ "a.ts": 'import "./b";', "b.ts": "" })], { encoding: "utf8" });
    expect(good.status).toBe(0);
  });
});
