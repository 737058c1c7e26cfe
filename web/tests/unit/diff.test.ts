import { describe, expect, it } from "vitest";
import { diffLines } from "../../src/workspace/shared/diff_view";
import { changeTotals, fileChanges } from "../../src/workspace/shared/file_changes";
import { HIGHLIGHT_LIMIT_CHARS, highlightLines, splitHighlighted } from "../../src/workspace/shared/highlight";
import { languageOf } from "../../src/workspace/shared/languages";
import { parseReadPreview } from "../../src/steps/read_preview";
import { failure, result, use } from "../fixtures/messages/build";

describe("file changes", () => {
  const edit = (id: string, path: string, meta: Record<string, unknown>) => [use(id, "Edit", { file_path: path }), result(id, "ok", meta)];

  it("one path edited three times over two answers is one change with three diffs and summed counts", () => {
    const first = [
      use("w1", "Write", { file_path: "/p/a.rs" }),
      result("w1", "ok", { path: "/p/a.rs", created: true, diff: "d1", added: 3, removed: 0 }),
      ...edit("e1", "/p/a.rs", { path: "/p/a.rs", created: false, diff: "d2", added: 1, removed: 2 }),
    ];
    const second = [...edit("e2", "/p/a.rs", { diff: "d3", added: "many", removed: 1 }), ...edit("e3", "/p/b.rs", { path: "/p/b.rs", diff: "d4", added: 1 })];
    const changes = fileChanges([first, second]);
    expect(changes).toEqual([
      { path: "/p/a.rs", created: true, added: 4, removed: 3, diffs: ["d1", "d2", "d3"] },
      { path: "/p/b.rs", created: false, added: 1, removed: 0, diffs: ["d4"] },
    ]);
    expect(changeTotals(changes)).toEqual({ added: 5, removed: 3 });
  });

  it.each([
    { name: "a failed edit", blocks: [use("e1", "Edit", { file_path: "/p/a.rs" }), failure("e1", "нет", { path: "/p/a.rs", diff: "d" })] },
    { name: "a result without a diff", blocks: edit("e1", "/p/a.rs", { path: "/p/a.rs" }) },
    { name: "a diff that is not text", blocks: edit("e1", "/p/a.rs", { path: "/p/a.rs", diff: 5 }) },
    { name: "a result answering another tool", blocks: [use("r1", "Read", { file_path: "/p/a.rs" }), result("r1", "x", { path: "/p/a.rs", diff: "d" })] },
    { name: "a use of another answer", blocks: [result("e9", "ok", { path: "/p/a.rs", diff: "d" })] },
    { name: "blocks that are not a list", blocks: "oops" as never },
  ])("$name adds nothing", ({ blocks }) => {
    expect(fileChanges([blocks])).toEqual([]);
  });
});

describe("diff view lines", () => {
  it.each([
    { diff: "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b", want: ["@@ -1 +1 @@", "-a", "+b"] },
    { diff: "--- a/x\n+++ b/x\n", want: null },
    { diff: "  \n", want: null },
    { diff: "+a\n\n+b", want: ["+a", "", "+b"] },
  ])("$diff", ({ diff, want }) => {
    expect(diffLines(diff)).toEqual(want);
  });
});

describe("highlighted lines", () => {
  it("a span across a newline is closed at the line's end and opened again on the next", () => {
    expect(splitHighlighted('a<span class="c">/* x\ny */</span>b\n<span class="k">fn</span>')).toEqual([
      'a<span class="c">/* x</span>',
      '<span class="c">y */</span>b',
      '<span class="k">fn</span>',
    ]);
  });

  it("every highlighted line of a multi-line comment is balanced on its own", () => {
    const lines = highlightLines("/* one\n   two\n   three */\nconst x = '<b>';", "typescript");
    expect(lines).toHaveLength(4);
    for (const line of lines) expect(line.split("<span").length).toBe(line.split("</span>").length);
    expect(lines[1]).toContain("hljs-comment");
    expect(lines[3]).toContain("&lt;b&gt;");
  });

  it.each([
    { name: "no language", text: "<a> & b\nc", language: null },
    { name: "an unknown language", text: "<a> & b\nc", language: "cobol" },
  ])("with $name the text is escaped, line by line", ({ text, language }) => {
    expect(highlightLines(text, language)).toEqual(["&lt;a&gt; &amp; b", "c"]);
  });

  it("a text of 200,000 characters is shown unhighlighted but still line by line", () => {
    const line = "let x = 1;".padEnd(99, " ");
    const text = Array.from({ length: HIGHLIGHT_LIMIT_CHARS / 100 }, () => line).join("\n") + "\n";
    expect(text.length).toBe(HIGHLIGHT_LIMIT_CHARS);
    const lines = highlightLines(text, "rust");
    expect(lines).toHaveLength(2001);
    expect(lines[0]).toBe(line);
    expect(highlightLines("let x = 1;", "rust")[0]).toContain("hljs-keyword");
  });

  it.each([
    ["src/main.rs", "rust"],
    ["a/B.TSX", "typescript"],
    ["x.cjs", "javascript"],
    ["Cargo.toml", "ini"],
    ["page.html", "xml"],
    ["run.zsh", "bash"],
    ["Makefile", null],
    [".bashrc", null],
    ["notes.txt", null],
    ["dir.rs/file", null],
    ["x.constructor", null],
  ])("%s → %s", (path, want) => {
    expect(languageOf(path)).toBe(want);
  });
});

describe("read preview", () => {
  it("splits numbered lines from the notes around them and unwraps one pair of parentheses", () => {
    const text = "(Файл длинный: показаны строки 10–11)\n    10\tfn a() {}\n    11\t\n((ещё 40 строк))\n";
    const p = parseReadPreview(text, "/p/a.rs");
    expect(p.head).toEqual(["Файл длинный: показаны строки 10–11"]);
    expect(p.numbers).toEqual([10, 11]);
    expect(p.lines).toHaveLength(2);
    expect(p.lines[0]).toContain("hljs-keyword");
    expect(p.lines[1]).toBe("");
    expect(p.tail).toEqual(["(ещё 40 строк)"]);
  });
});
