import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { fresh } from "./fresh";

const require = createRequire(import.meta.url);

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

/** Runs the held idle callbacks, letting loads a piece waits for settle, until none is left. */
async function runIdle(idle: ReturnType<typeof holdIdleCallbacks>): Promise<void> {
  for (;;) {
    while (idle.pending() > 0) idle.runOne();
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (idle.pending() === 0) return;
  }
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

  it("every face of the typesetter's style sheet and of bold text and headings has loaded before the preparation ends", async () => {
    const { prepare } = await modules();
    const idle = holdIdleCallbacks();
    const pending: (() => void)[] = [];
    const load = vi.fn((_face: string) => new Promise<unknown[]>((resolve) => pending.push(() => resolve([]))));
    Object.defineProperty(document, "fonts", { configurable: true, value: { load } });
    let ended = false;
    const done = prepare.prepareRenderers().then(() => (ended = true));
    await runIdle(idle);
    expect(load).toHaveBeenCalled();
    // The sheet's faces: a formula needing one not loaded yet would make the page lay out all its text again.
    const sheet = readFileSync(require.resolve("katex/dist/katex.css"), "utf8");
    const declared = [...sheet.matchAll(/@font-face\s*{([^}]*)}/g)].map(([, body]) => {
      const family = /font-family:\s*"?([\w-]+)/.exec(body)![1];
      const weight = /font-weight:\s*bold/.test(body) ? "700" : (/font-weight:\s*(\d+)/.exec(body)?.[1] ?? "400");
      const italic = /font-style:\s*italic/.test(body);
      return `${italic ? "italic " : ""}${weight === "400" ? "" : `${weight} `}1em ${family}`;
    });
    expect(declared.length).toBeGreaterThan(15);
    const asked = load.mock.calls.map((c) => String(c[0]));
    expect(asked).toEqual(expect.arrayContaining([...declared, "700 1em Manrope", "500 1em Unbounded"]));
    // Nothing after the faces runs, and the preparation does not end, until every face has loaded.
    expect(idle.pending()).toBe(0);
    expect(ended).toBe(false);
    pending.forEach((resolve) => resolve());
    await runIdle(idle);
    await done;
    expect(ended).toBe(true);
  });

  it("a sample answer with each kind of block is drawn and laid out in the page and gone within one idle moment", async () => {
    const { prepare, katex } = await modules();
    const idle = holdIdleCallbacks();
    const typeset = vi.spyOn(katex, "renderToString");
    const seen: Element[] = [];
    const watcher = new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => n instanceof Element && seen.push(n))));
    watcher.observe(document.body, { childList: true, subtree: true });
    const done = prepare.prepareRenderers();
    while (idle.pending() > 0) {
      idle.runOne();
      // Whatever a piece puts into the page is gone by the end of its task.
      expect(document.body.children).toHaveLength(0);
    }
    await done;
    await Promise.resolve();
    watcher.disconnect();
    // One box, out of sight, drawn as a streaming answer is: formulas in both forms, code, a
    // table, lists, a quote, and the caret.
    const boxes = seen.filter((e) => e.parentNode === null && e.getAttribute("aria-hidden") === "true");
    expect(boxes).toHaveLength(1);
    const sample = boxes[0];
    expect(sample.classList.contains("streaming")).toBe(true);
    const drawn = (selector: string) => seen.some((e) => e.matches(selector) || e.querySelector(selector) !== null);
    for (const selector of [".katex-display", ".katex", ".code-block .hljs-keyword", "table", "ol", "ul", "blockquote", ".md-block.caret"]) {
      expect(drawn(selector), selector).toBe(true);
    }
    expect(typeset).toHaveBeenCalled();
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
