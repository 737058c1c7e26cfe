import { describe, expect, test } from "vitest";
import { dotRadius, graphWidth, laneGraph, rowSegments } from "../../src/workspace/git_graph";
import { cleanDiff, discardQuestion, filesArgs, letterBadge, messageModel, refHighlighted, splitShow, type GitFile } from "../../src/workspace/git_logic";
import { excerpt, selectionLabel } from "../../src/workspace/excerpt";
import { highlightLines } from "../../src/workspace/shared/highlight";
import { pdfBytes } from "../../src/workspace/viewer";
import { readPaneWidth } from "../../src/lib/storage";

// The side pane's decisions that need no drawing: the commit graph, git file actions, the model of a
// written message, diff and commit texts, excerpts, highlighting limits and the stored width.

const file = (path: string, work: string): GitFile => ({ path, index: " ", work });

describe("commit graph", () => {
  test("a merge joins the lane its second parent already waits in", () => {
    const g = laneGraph([
      { hash: "D", parents: ["B"] },
      { hash: "M", parents: ["A", "B"] },
      { hash: "A", parents: ["B"] },
      { hash: "B", parents: [] },
    ]);
    expect(g.rows.map((r) => r.lane)).toEqual([0, 1, 1, 0]);
    expect(g.rows.map((r) => r.parentLanes)).toEqual([[0], [1, 0], [0], []]);
    expect(g.width).toBe(2);
    expect(rowSegments(g.rows[1])).toEqual([
      { x1: 8, y1: 0, x2: 8, y2: 30 },
      { x1: 20, y1: 15, x2: 20, y2: 30 },
      { x1: 20, y1: 15, x2: 8, y2: 30 },
    ]);
    expect(dotRadius(true)).toBe(4.5);
    expect(dotRadius(false)).toBe(3.5);
    expect(graphWidth(g.width)).toBe(28);
  });

  test("a branch whose parent already waits in another lane joins that lane and frees its own", () => {
    const g = laneGraph([
      { hash: "X", parents: ["P"] },
      { hash: "Y", parents: ["Q"] },
      { hash: "Q", parents: ["P"] },
      { hash: "P", parents: [] },
    ]);
    expect(g.rows.map((r) => r.lane)).toEqual([0, 1, 1, 0]);
    expect(g.rows[2].parentLanes).toEqual([0]);
    expect(g.rows[2].after).toEqual(["P"]);
    expect(rowSegments(g.rows[2])).toEqual([
      { x1: 8, y1: 0, x2: 8, y2: 30 },
      { x1: 20, y1: 0, x2: 20, y2: 15 },
      { x1: 20, y1: 15, x2: 8, y2: 30 },
    ]);
  });

  test("a straight history stays in lane 0; a parent missing from the list still draws", () => {
    const straight = laneGraph([{ hash: "c", parents: ["b"] }, { hash: "b", parents: ["a"] }, { hash: "a", parents: [] }]);
    expect(straight.width).toBe(1);
    expect(straight.rows.every((r) => r.lane === 0)).toBe(true);
    const cut = laneGraph([{ hash: "c", parents: ["gone"] }]);
    expect(rowSegments(cut.rows[0])).toEqual([{ x1: 8, y1: 15, x2: 8, y2: 30 }]);
  });
});

describe("git decisions", () => {
  test("discard splits tracked from untracked; stage and unstage send every path", () => {
    const files = [file("a.txt", "M"), file("n.txt", "?")];
    expect(filesArgs("/r", "discard", files)).toEqual({ repo: "/r", action: "discard", paths: ["a.txt"], untracked: ["n.txt"] });
    expect(filesArgs("/r", "stage", files)).toEqual({ repo: "/r", action: "stage", paths: ["a.txt", "n.txt"], untracked: null });
    expect(discardQuestion(files)).toBe("Вернуть 2 файлов как было? Изменения пропадут.");
    expect(discardQuestion([files[0]])).toBe("Вернуть «a.txt» как было? Изменения пропадут.");
  });

  test.each([
    ["", { providerId: "kavra", model: "qwen3.8-max" }],
    ["p1:gpt:mini", { providerId: "p1", model: "gpt:mini" }],
    ["lonely", { providerId: "kavra", model: "lonely" }],
  ])("model setting %j", (setting, want) => {
    expect(messageModel(setting)).toEqual(want);
  });

  test("status letters: known ones labelled, an unknown one shown bare", () => {
    expect(letterBadge("?")).toEqual({ badge: "N", label: "новый, не в git", tone: "add" });
    expect(letterBadge("U").tone).toBe("del");
    expect(letterBadge("T")).toEqual({ badge: "T", label: "", tone: "muted" });
  });

  test("ref chips stand out only for a local branch at HEAD", () => {
    expect([refHighlighted("main", true), refHighlighted("origin/main", true), refHighlighted("метка v1", true), refHighlighted("main", false)]).toEqual([true, false, false, false]);
  });

  test("git header lines leave the diff; a blank diff gives nothing", () => {
    const text = "diff --git a/x b/x\nsimilarity index 90%\nrename from y\nrename to x\nindex 1..2 100644\nnew file mode 100644\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n rename fromage\n";
    expect(cleanDiff(text)).toBe("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n rename fromage\n");
    expect(cleanDiff(" \n\n")).toBeNull();
  });

  test("git_show splits at the first diff", () => {
    expect(splitShow("abc\nАвтор: A\n\n msg\n\ndiff --git a/x b/x\n@@\n+1")).toEqual({ header: "abc\nАвтор: A\n\n msg", diff: "diff --git a/x b/x\n@@\n+1" });
    expect(splitShow("abc\n")).toEqual({ header: "abc", diff: "" });
  });
});

describe("viewer", () => {
  test("excerpts: relative path, one line or a range, a longer fence around three backticks", () => {
    expect(excerpt("/p/src/a.rs", "/p", ["x", "y", "z"], 3, 5)).toBe("`src/a.rs` (строки 3–5):\n```rs\nx\ny\nz\n```\n");
    expect(excerpt("/p/README.md", "/p/", ["```js"], 7, 7)).toBe("`README.md` (строка 7):\n````md\n```js\n````\n");
    expect(excerpt("/elsewhere/notes.txt", "/p", ["t"], 1, 1)).toBe("`/elsewhere/notes.txt` (строка 1):\n```\nt\n```\n");
    expect(selectionLabel(3, 5)).toBe("Строки 3–5 · Shift — расширить");
    expect(selectionLabel(2, 2)).toBe("Строка 2 · Shift — расширить");
  });

  test("highlighting stops at 200,000 characters, lines stay one per row", () => {
    const line = "const a = 1; // x\n";
    const near = line.repeat(Math.floor(199_999 / line.length)).padEnd(199_999, "x");
    const at = near + "x";
    expect(near.length).toBe(199_999);
    expect(highlightLines(near, "javascript")[0]).toContain("hljs-");
    const plain = highlightLines(at, "javascript");
    expect(plain[0]).not.toContain("<span");
    expect(plain.length).toBe(at.split("\n").length);
  });

  test("a multi-line comment re-opens its span; markup in text stays text", () => {
    const lines = highlightLines("/* a\n<img src=x onerror=alert(1)> */\nlet b;", "javascript");
    expect(lines[1].startsWith('<span class="hljs-comment">')).toBe(true);
    expect(lines[1]).toContain("&lt;img");
    expect(highlightLines("<img src=x>", null)).toEqual(["&lt;img src=x&gt;"]);
  });

  test("PDF Base64 that does not decode throws instead of making a broken frame", () => {
    expect(Array.from(pdfBytes("JVBE"))).toEqual([0x25, 0x50, 0x44]);
    expect(() => pdfBytes("%%%не base64%%%")).toThrow();
  });

  test.each([
    ["1000", 460],
    ["300", 460],
    ["500", 500],
    ["wide", 460],
  ])("stored pane width %s gives %d", (stored, want) => {
    localStorage.setItem("kavra-pane-width", stored);
    expect(readPaneWidth()).toBe(want);
  });
});
