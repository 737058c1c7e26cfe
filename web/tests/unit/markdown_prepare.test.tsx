import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { fresh } from "./fresh";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The renderer's first use of a grammar or of the formula typesetter is paid ahead, in idle
// moments, so that it never lands in a streaming answer's updates.

let roots: Root[] = [];
afterEach(() => {
  act(() => roots.forEach((r) => r.unmount()));
  roots = [];
  document.body.innerHTML = "";
  vi.unstubAllGlobals();
  Reflect.deleteProperty(window, "requestIdleCallback");
  Reflect.deleteProperty(document, "fonts");
});

async function modules() {
  await fresh();
  return {
    md: await import("../../src/markdown/markdown"),
    highlight: await import("../../src/markdown/highlight"),
    prepare: await import("../../src/markdown/prepare"),
    katex: (await import("katex")).default,
  };
}

async function draw(md: Awaited<ReturnType<typeof modules>>["md"], text: string): Promise<string> {
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  roots.push(root);
  await act(async () => root.render(createElement(md.Markdown, { text })));
  return host.innerHTML;
}

/** Idle callbacks held until the test runs them, one at a time. */
function holdIdleCallbacks() {
  const queue: (() => void)[] = [];
  Object.defineProperty(window, "requestIdleCallback", {
    configurable: true,
    value: (run: () => void) => {
      queue.push(run);
      return queue.length;
    },
  });
  return {
    pending: () => queue.length,
    runOne: () => queue.shift()!(),
  };
}

const FENCES = [
  "```python\ndef load(path: str) -> dict:\n    return {k: v for k, v in data.items() if v}\n```",
  "```typescript\nexport function pick(items: Entry[], limit = 3): Entry[] {\n  return items.filter((e) => e.size > 0);\n}\n```",
  "```bash\nfor f in build/*.log; do grep -c \"error\" \"$f\" || true; done\n```",
  "```sql\nSELECT c.id, COUNT(m.id) FROM chats c LEFT JOIN messages m ON m.chat_id = c.id GROUP BY c.id;\n```",
  "```\nfn parse(line: &str) -> Option<(String, u32)> {\n    let (key, value) = line.split_once('=')?;\n    None\n}\n```",
  "```kotlin\nfun main() { println(\"x\") }\n```",
  "Формула $$\\frac{a}{b}$$ в строке\n\n$$\n\\sum_{k=1}^{n} k^2\n$$",
].join("\n\n");

describe("renderers prepared ahead", () => {
  it("each grammar is built in an idle moment of its own before any code is shown", async () => {
    const { highlight, prepare } = await modules();
    const idle = holdIdleCallbacks();
    expect(highlight.GRAMMARS.some((name) => highlight.grammarReady(name))).toBe(false);

    const done = prepare.prepareRenderers();
    expect(prepare.prepareRenderers()).toBe(done);
    // Nothing runs in the caller's task.
    expect(highlight.GRAMMARS.filter(highlight.grammarReady)).toEqual([]);
    for (let i = 0; i < highlight.GRAMMARS.length; i++) {
      expect(idle.pending()).toBe(1);
      idle.runOne();
      // The grammars that guessing tries come first: an untagged block needs them all.
      expect(highlight.GRAMMARS.filter(highlight.grammarReady)).toEqual(highlight.GRAMMARS.slice(0, i + 1));
    }
    expect(highlight.GRAMMARS).toEqual(expect.arrayContaining([...highlight.DETECTED, "kotlin", "php-template", "python-repl", "wasm"]));
    expect(highlight.GRAMMARS.slice(0, highlight.DETECTED.length)).toEqual(highlight.DETECTED);
    while (idle.pending() > 0) idle.runOne();
    await done;
  });

  it("the formula typesetter runs and the faces of formulas, bold text and headings are asked for before any answer is shown", async () => {
    const { prepare, katex } = await modules();
    const idle = holdIdleCallbacks();
    const load = vi.fn(async (_face: string) => [] as unknown[]);
    Object.defineProperty(document, "fonts", { configurable: true, value: { load } });
    const typeset = vi.spyOn(katex, "renderToString");
    const done = prepare.prepareRenderers();
    while (idle.pending() > 0) idle.runOne();
    await done;
    expect(typeset).toHaveBeenCalledTimes(1);
    expect(load.mock.calls.map((c) => String(c[0]))).toEqual(
      expect.arrayContaining(["1em KaTeX_Main", "italic 1em KaTeX_Math", "700 1em Manrope", "500 1em Unbounded"]),
    );
    typeset.mockRestore();
  });

  it("without idle callbacks the pieces still come one task at a time", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: new Date(2026, 5, 1, 12) });
    try {
      const { highlight, prepare } = await modules();
      const done = prepare.prepareRenderers();
      expect(highlight.GRAMMARS.filter(highlight.grammarReady)).toEqual([]);
      await vi.advanceTimersToNextTimerAsync();
      expect(highlight.GRAMMARS.filter(highlight.grammarReady)).toEqual(highlight.GRAMMARS.slice(0, 1));
      await vi.runAllTimersAsync();
      await done;
      expect(highlight.GRAMMARS.every(highlight.grammarReady)).toBe(true);
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
      vi.setSystemTime(new Date(2026, 5, 1, 12));
    }
  });

  it("code and formulas look the same drawn with prepared and with cold renderers", async () => {
    const cold = await modules();
    const coldHtml = await draw(cold.md, FENCES);
    // Sanity of the observation: drawing a fence builds its grammar.
    expect(cold.highlight.grammarReady("python")).toBe(true);
    expect(cold.highlight.grammarReady("yaml")).toBe(true);
    expect(cold.highlight.grammarReady("php")).toBe(false);

    const warm = await modules();
    const idle = holdIdleCallbacks();
    const done = warm.prepare.prepareRenderers();
    while (idle.pending() > 0) idle.runOne();
    await done;
    expect(await draw(warm.md, FENCES)).toBe(coldHtml);
    expect(coldHtml).toContain("language-rust");
    expect(coldHtml).toContain("hljs-keyword");
    expect(coldHtml).toContain("katex-display");
  });
});
