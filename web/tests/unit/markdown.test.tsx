import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { fresh } from "./fresh";
import { SAFETY_CASES, withAddresses, type SafetyCase } from "../fixtures/markdown/safety";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const SITE = "https://kavra.example";
const LOOPBACK = "http://127.0.0.1:4567";

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.useRealTimers();
  vi.setSystemTime(new Date(2026, 5, 1, 12));
});

async function setup() {
  const f = await fresh();
  f.mock.setScenario({ open_external: { value: null } });
  f.site.setSiteBase(SITE);
  const md = await import("../../src/markdown/markdown");
  const toasts = await import("../../src/ui/toast");
  const host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
  const render = (el: ReactElement) => act(async () => root!.render(el));
  const externalCalls = () => f.mock.calls.filter((c) => c.cmd === "open_external").map((c) => c.args);
  return { ...f, md, toasts, host, render, externalCalls };
}

type Setup = Awaited<ReturnType<typeof setup>>;

async function show(t: Setup, text: string, onFile: ((target: string) => void) | null = null) {
  await t.render(createElement(t.md.FileLinkContext.Provider, { value: onFile }, createElement(t.md.Markdown, { text })));
}

/** A click, a middle click and Ctrl+click on the element; returns whether each default was cancelled. */
async function clickEveryWay(el: Element): Promise<boolean[]> {
  const events = [
    new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }),
    new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 }),
    new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ctrlKey: true }),
  ];
  const cancelled: boolean[] = [];
  for (const e of events) {
    await act(async () => {
      el.dispatchEvent(e);
    });
    cancelled.push(e.defaultPrevented);
  }
  await act(async () => {});
  return cancelled;
}

async function check(t: Setup, c: SafetyCase) {
  const onFile = vi.fn();
  await show(t, c.markdown, onFile);
  const box = t.host.querySelector(".prose-chat")!;
  const o = c.outcome;
  switch (o.kind) {
    case "text":
      for (const tag of o.forbidden) expect(box.querySelector(tag), tag).toBeNull();
      expect(box.textContent).toContain(c.markdown.slice(0, 8));
      break;
    case "empty-link":
    case "inert": {
      const a = box.querySelector("a")!;
      expect(a.getAttribute("href")).toBe(o.kind === "inert" ? "#x" : "");
      expect(await clickEveryWay(a)).toEqual([true, true, true]);
      expect(t.mock.calls).toEqual([]);
      expect(onFile).not.toHaveBeenCalled();
      expect(t.toasts.getToasts()).toEqual([]);
      break;
    }
    case "external": {
      const a = box.querySelector("a")!;
      expect(await clickEveryWay(a)).toEqual([true, true, true]);
      expect(t.externalCalls()).toEqual([{ url: o.url }, { url: o.url }, { url: o.url }]);
      expect(onFile).not.toHaveBeenCalled();
      break;
    }
    case "file": {
      const a = box.querySelector("a")!;
      expect(a.title).toBe(o.title);
      await act(async () => a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true })));
      expect(onFile.mock.calls).toEqual([[o.target]]);
      expect(t.mock.calls).toEqual([]);
      break;
    }
    case "math-refused":
      expect(box.querySelector("a")).toBeNull();
      expect(box.querySelector(".katex")).not.toBeNull();
      expect(box.textContent).toContain(o.command);
      break;
    case "math-error":
      expect(box.querySelector(".katex-error")).not.toBeNull();
      break;
    case "nothing":
      expect(box.querySelector("img, a")).toBeNull();
      break;
    case "outside-image": {
      expect(box.querySelector("img")).toBeNull();
      const a = box.querySelector("a")!;
      expect(a.textContent).toBe(o.label);
      await act(async () => a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true })));
      expect(t.externalCalls()).toEqual([{ url: o.url }]);
      break;
    }
    case "site-image": {
      const img = box.querySelector("img")!;
      expect(img.getAttribute("src")).toBe(o.src);
      expect(img.getAttribute("loading")).toBe("lazy");
      break;
    }
    case "plain":
      expect(box.querySelector(".katex")).toBeNull();
      expect(box.textContent).toBe(o.text);
      break;
    case "math":
      expect(box.querySelector(".katex")).not.toBeNull();
      break;
  }
  expect((window as { __x?: unknown }).__x).toBeUndefined();
}

describe("markdown safety", () => {
  for (const c of SAFETY_CASES) {
    it(c.name, async () => {
      const t = await setup();
      await check(t, withAddresses(c, { site: SITE, loopback: LOOPBACK }));
    });
  }

  it("a file link where no handler is placed shows the info toast and opens nothing", async () => {
    const t = await setup();
    await show(t, "[отчёт](docs/report.md)");
    await clickEveryWay(t.host.querySelector("a")!);
    expect(t.toasts.getToasts().map((x) => x.text)).toContain("Это ссылка на файл — откройте её в чате, где он был сделан");
    expect(t.mock.calls).toEqual([]);
  });

  it("a failing open_external is ignored and a right click opens nothing", async () => {
    const t = await setup();
    t.mock.setScenario({ open_external: { error: "этот адрес приложение не открывает" } });
    await show(t, "[a](https://example.test/x)");
    const a = t.host.querySelector("a")!;
    const right = new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 2 });
    await act(async () => a.dispatchEvent(right));
    expect(t.externalCalls()).toEqual([]);
    await act(async () => a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true })));
    expect(t.externalCalls()).toEqual([{ url: "https://example.test/x" }]);
    expect(t.toasts.getToasts()).toEqual([]);
  });

  it("before the site's address is known a root-relative picture stays hidden", async () => {
    const t = await setup();
    t.site.setSiteBase("");
    await show(t, "![x](/api/files/1.png)");
    expect(t.host.querySelector("img, a")).toBeNull();
  });
});

describe("code blocks", () => {
  const header = (t: Setup) => t.host.querySelector(".code-language")?.textContent;

  it("a fence in a language outside the common set stays plain under its own name", async () => {
    const t = await setup();
    await show(t, "```brainfuck\n++[>+<-]\n```");
    expect(header(t)).toBe("brainfuck");
    expect(t.host.querySelector("pre [class^=hljs-]")).toBeNull();
  });

  it("an untagged block that reads best as Python is highlighted as python", async () => {
    const t = await setup();
    await show(t, "```\ndef greet(name):\n    print(f\"Привет, {name}\")\n    return None\n```");
    expect(header(t)).toBe("python");
    expect(t.host.querySelector("pre code")?.classList.contains("language-python")).toBe(true);
    expect(t.host.querySelector("pre .hljs-keyword")).not.toBeNull();
  });

  it("an untagged fence still waiting for its closing line stays plain and unguessed, and is guessed once it closes", async () => {
    const t = await setup();
    const code = "```\ndef greet(name):\n    print(f\"Привет, {name}\")\n    return None\n";
    const cases: [string, string, boolean][] = [
      // text, header, coloured
      [code, "код", false],
      [code + "``", "код", false],
      ["~~~~\n" + code.slice(4) + "~~~", "код", false],
      ["Текст.\n\n" + code + "```", "python", true],
      [code + "```\n\nДальше.", "python", true],
      ["~~~\n" + code.slice(4) + "~~~~", "python", true],
      ["Отступ:\n\n    def f(x):\n        return x", "python", true],
      // In a quote and in a list item, the closing line carries the container's marks.
      ["> " + code.split("\n").join("\n> ") + "```", "python", true],
      ["> " + code.split("\n").slice(0, -1).join("\n> "), "код", false],
      ["- Пункт:\n\n  " + code.split("\n").join("\n  ") + "```", "python", true],
    ];
    for (const [text, language, coloured] of cases) {
      await show(t, text);
      expect(header(t), text).toBe(language);
      expect(t.host.querySelector("pre [class^=hljs-]") !== null, text).toBe(coloured);
      // The marker that kept an open block plain is not left in the page.
      expect(t.host.querySelector(".no-highlight"), text).toBeNull();
    }
    // A streaming answer's open end: plain while the fence is open, coloured once it closes.
    await t.render(createElement(t.md.Markdown, { text: "Код:\n\n" + code, caret: true }));
    expect(t.host.querySelector("pre [class^=hljs-]")).toBeNull();
    await t.render(createElement(t.md.Markdown, { text: "Код:\n\n" + code + "```", caret: true }));
    expect(t.host.querySelector("pre .hljs-keyword")).not.toBeNull();
  });

  it("nohighlight stays plain", async () => {
    const t = await setup();
    await show(t, "```nohighlight\ndef f(): return 1\n```");
    expect(t.host.querySelector("pre [class^=hljs-]")).toBeNull();
  });

  it("copies the code without one trailing newline and says so for 1,400 ms", async () => {
    const t = await setup();
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (s: string) => void writes.push(s) },
    });
    await show(t, "```js\nconst a = 1;\n\n```");
    vi.useRealTimers();
    vi.useFakeTimers({ now: new Date(2026, 5, 1, 12) });
    const button = t.host.querySelector<HTMLButtonElement>("button[aria-label='Скопировать код']")!;
    await act(async () => button.click());
    expect(writes).toEqual(["const a = 1;\n"]);
    expect(button.title).toBe("Скопировано");
    await act(async () => vi.advanceTimersByTime(1399));
    expect(button.title).toBe("Скопировано");
    await act(async () => vi.advanceTimersByTime(1));
    expect(button.title).toBe("Скопировать код");
  });
});

describe("throttled markdown", () => {
  it("applies the newest text at most every 150 ms and drops the timer on unmount", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: new Date(2026, 5, 1, 12) });
    const t = await setup();
    const draw = (text: string) => t.render(createElement(t.md.ThrottledMarkdown, { text }));
    const shown = () => t.host.textContent;
    await draw("один");
    await draw("один два");
    expect(shown()).toBe("один");
    await act(async () => vi.advanceTimersByTime(100));
    await draw("один два три");
    expect(shown()).toBe("один");
    await act(async () => vi.advanceTimersByTime(49));
    expect(shown()).toBe("один");
    await act(async () => vi.advanceTimersByTime(1));
    expect(shown()).toBe("один два три");
    // Long after the last update a new text shows at once.
    await act(async () => vi.advanceTimersByTime(500));
    await draw("конец");
    expect(shown()).toBe("конец");
    await draw("конец!");
    act(() => root!.unmount());
    root = null;
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("burst of streamed text", () => {
  it("is drawn a step at a time, each step at most one piece past the step's size, and whole once the stream ends", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: new Date(2026, 5, 1, 12) });
    const t = await setup();
    const draw = (text: string, live: boolean) => t.render(createElement(t.md.ThrottledMarkdown, { text, live }));
    const paragraphs = Array.from({ length: 40 }, (_, i) => `Абзац ${i}: ${"слово ".repeat(10)}конец.`);
    const text = paragraphs.join("\n\n");
    const count = () => t.host.querySelectorAll("p").length;
    await draw(paragraphs[0], true);
    await act(async () => vi.advanceTimersByTime(500));
    await draw(text, true);
    const sizes = [count()];
    while (count() < paragraphs.length && sizes.length < 50) {
      await act(async () => vi.advanceTimersByTime(0));
      sizes.push(count());
    }
    const step = Math.ceil(t.md.STEP_CHARS / paragraphs[1].length) + 1;
    // The first step keeps the first paragraph and adds new ones; none adds more than a step's worth.
    expect(sizes[0]).toBeGreaterThan(1);
    expect(sizes[0]).toBeLessThan(paragraphs.length);
    for (let i = 1; i < sizes.length; i++) expect(sizes[i] - sizes[i - 1]).toBeLessThanOrEqual(step);
    expect(sizes.at(-1)).toBe(paragraphs.length);
    expect(t.host.textContent).toBe(paragraphs.join("\n"));

    // The end of the stream draws a second burst whole in one go.
    const more = Array.from({ length: 40 }, (_, i) => `Ещё ${i}.`).join("\n\n");
    await draw(text + "\n\n" + more, false);
    expect(count()).toBe(80);
    act(() => root!.unmount());
    root = null;
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("broken input", () => {
  it("a formula KaTeX rejects shows its error rendering and the rest of the text", async () => {
    const t = await setup();
    await show(t, "До $$\\frac{1}{$$ после");
    expect(t.host.querySelector(".katex-error")).not.toBeNull();
    expect(t.host.textContent).toContain("после");
  });
});

describe("growing text", () => {
  it("keeps the elements of the unchanged start", async () => {
    const t = await setup();
    await show(t, "Первый абзац.\n\nВторой");
    const first = t.host.querySelector("p");
    await show(t, "Первый абзац.\n\nВторой абзац.");
    expect(t.host.querySelector("p")).toBe(first);
    expect(t.host.textContent).toContain("Второй абзац.");
  });
});

describe("streamed text", () => {
  /** Feeds the text in growing prefixes of 1 to `most` characters, as a stream brings it. */
  function* prefixes(text: string, most: number): Generator<string> {
    for (let at = 0, step = 0; at < text.length; step++) {
      at = Math.min(text.length, at + 1 + (step % most));
      yield text.slice(0, at);
    }
  }

  /**
   * The tree as markup with its attributes sorted: an element React kept from an earlier update
   * may list them in another order, or hold an emptied style attribute. The pieces the text is
   * drawn in make no box: only what they hold is compared.
   */
  function shape(node: Node): string {
    if (!(node instanceof Element)) return node.nodeType === Node.TEXT_NODE ? (node.textContent ?? "") : "";
    if (node.classList.contains("md-block")) return [...node.childNodes].map(shape).join("");
    const attributes = [...node.attributes]
      .filter((a) => !(a.name === "style" && a.value === ""))
      .map((a) => `${a.name}=${JSON.stringify(a.value)}`)
      .sort();
    return `<${node.tagName} ${attributes.join(" ")}>${[...node.childNodes].map(shape).join("")}</${node.tagName}>`;
  }

  // Texts whose blocks run over blank lines, or whose later lines change what came before.
  const TRICKY: [string, string][] = [
    ["fenced code with blank lines", "До кода.\n\n```python\ndef f():\n\n    return 1\n\n\n```\n\n~~~\nx\n\n~~~~\ny\n~~~\n\nПосле.\n\n```\nне закрыт\n\nдо конца"],
    ["loose lists", "- один\n\n- два\n\n  продолжение\n\n      код в пункте\n\n- три\n\n1. a\n\n2. b\n\n10. c\n\n1\n\nабзац\n\n* x\n\n+ y"],
    ["math blocks with blank lines", "Формула:\n\n$$\na = b\n\n+ c\n$$\n\nтекст $$x^2$$ в строке\n\n$$$\n\\sum_i i\n\n$$\n$$$\n\nконец"],
    ["tables", "Текст\n| a | b |\n| - | -: |\n| 1 | 2 |\n\n| c |\n| --- |\nленивая строка\n\n| d | e |\n| - | x |\n\nТекст\n| f |\n| - | x |"],
    ["block quotes", "> цитата\nленивая строка\n\n> вторая\n>\n> > вложенная\n\nабзац\n> сразу цитата"],
    ["html", "<pre>\na\n\nb\n</pre>\n\n<div>\nx\n\ny\n\n<!--\n\n-->\n\n<script>\nalert(1)\n\n</script>\n\nконец"],
    ["reference links", "Ссылка [раз][x] и [два].\n\nАбзац.\n\n[x]: https://example.test/x\n\n[два]: <https://example.test/2> \"t\"\n\nПосле."],
    ["footnotes", "Текст[^1] и ещё[^b].\n\nАбзац.\n\n[^1]: Сноска.\n\n[^b]: Вторая\n\n    с продолжением.\n\nКонец."],
    ["lines that change the line before", "абзац\n#x\n\nзаголовок\n===\n\nещё\n---\n\n---\n\n#\n\n    отступ\n\n    код\n\nконец"],
    ["windows line breaks", "один\r\n\r\n```\r\nкод\r\n\r\nещё\r\n```\r\n\r\n- a\r\n\r\n- b\r\n"],
  ];

  it.each(TRICKY)("%s: every update draws what parsing the whole text draws", async (_name, text) => {
    const t = await setup();
    const whole = document.body.appendChild(document.createElement("div"));
    const reference = createRoot(whole);
    try {
      for (const prefix of prefixes(text, 1)) {
        await show(t, prefix);
        // A new element each time: a fresh renderer parses the whole text at once.
        await act(async () => reference.render(createElement(t.md.Markdown, { key: prefix, text: prefix })));
        expect(shape(t.host), JSON.stringify(prefix)).toBe(shape(whole));
      }
    } finally {
      act(() => reference.unmount());
    }
  });

  // A burst of deltas (or a late timer) grows the text by many blocks between two updates.
  const JUMPS: [string, string][] = [
    ...TRICKY,
    ["fence left open", "Начало.\n\n```ts\nconst a = 1;\n\nconst b = 2;\n"],
    ["headings and rules before blocks", "# Заголовок\n\nабзац\n\n## Второй\n\n- пункт\n\n---\n\nпосле черты\n\n### Третий\n\n```\nкод\n```\n\nконец"],
    ["formula and table after a list", "1. a\n2. b\n\n$$\nx^2\n$$\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\n> цитата\n\nконец"],
  ];

  it.each(JUMPS)("%s: a jump from any line to the whole text draws what parsing the whole text draws", async (_name, text) => {
    const t = await setup();
    const whole = document.body.appendChild(document.createElement("div"));
    const reference = createRoot(whole);
    try {
      await act(async () => reference.render(createElement(t.md.Markdown, { text })));
      const lineStarts = [0, ...[...text.matchAll(/\n/g)].map((m) => m.index! + 1)];
      for (const at of lineStarts) {
        // A new renderer for each split point: the first text is where the stream stood.
        await act(async () => root!.render(createElement(t.md.Markdown, { key: at, text: text.slice(0, at) || " " })));
        await show(t, text);
        expect(shape(t.host), `from ${at}`).toBe(shape(whole));
        await show(t, text + "\n\nещё");
        await show(t, text);
        expect(shape(t.host), `back from ${at}`).toBe(shape(whole));
      }
    } finally {
      act(() => reference.unmount());
    }
  });

  it("blocks that came in one burst are drawn once: later updates keep their elements", async () => {
    const t = await setup();
    const paragraphs = Array.from({ length: 30 }, (_, i) => `Абзац ${i}, в нём несколько слов.`);
    await show(t, paragraphs[0]);
    await show(t, paragraphs.join("\n\n"));
    const drawn = [...t.host.querySelectorAll("p")];
    expect(drawn.length).toBe(30);
    await show(t, paragraphs.join("\n\n") + " Ещё слово.\n\nНовый абзац");
    const now = [...t.host.querySelectorAll("p")];
    // Every paragraph but the open one is the very element drawn before.
    expect(now.slice(0, 29)).toEqual(drawn.slice(0, 29));
    for (let i = 0; i < 29; i++) expect(now[i]).toBe(drawn[i]);
  });

  it("the caret marks the open end alone", async () => {
    const t = await setup();
    const text = "Первый.\n\nВторой.\n\nТретий";
    await t.render(createElement(t.md.Markdown, { text: "Первый.", caret: true }));
    await t.render(createElement(t.md.Markdown, { text, caret: true }));
    const pieces = [...t.host.querySelectorAll(".md-block")];
    expect(pieces.map((p) => p.classList.contains("caret"))).toEqual([false, true]);
    expect(pieces[1].textContent).toBe("Второй.\nТретий");
    expect(t.host.querySelector(".prose-chat")!.classList.contains("caret")).toBe(false);
  });

  it("typesets a finished formula once, however long the answer grows after it", async () => {
    const katex = (await import("katex")).default;
    const t = await setup();
    const typeset = vi.spyOn(katex, "renderToString");
    const start = "$$\n\\frac{a}{b}\n$$\n\n```python\ndef f():\n    return 1\n```\n\n";
    const rest = Array.from({ length: 40 }, (_, i) => `Абзац номер ${i}, в нём несколько слов.`).join("\n\n");
    for (const prefix of prefixes(start + rest, 40)) await show(t, prefix);
    expect(t.host.querySelectorAll(".katex").length).toBe(1);
    expect(t.host.querySelectorAll("p").length).toBe(40);
    // While the formula is the open end of the text it is typeset again on each update; once a
    // block follows it, it is kept as it is.
    const whileOpen = [...prefixes(start, 40)].length;
    expect(typeset.mock.calls.length).toBeLessThanOrEqual(whileOpen + 2);
    typeset.mockRestore();
  });

  /**
   * The texts parsed into new nodes, by any processor on the page (the renderer's and the
   * splitter's). A parse that yields nodes an earlier one made was handed them: it read nothing.
   */
  async function spyOnParses() {
    const { unified } = await import("unified");
    const processor = Object.getPrototypeOf(unified) as { parse(this: unknown, file: unknown): { children: object[] } };
    const original = processor.parse;
    const made = new WeakSet<object>();
    let parsed: string[] = [];
    const parse = vi.spyOn(processor, "parse").mockImplementation(function (this: unknown, file: unknown) {
      const tree = original.call(this, file);
      if (!tree.children.every((node) => made.has(node))) parsed.push(String(file));
      for (const node of tree.children) made.add(node);
      return tree;
    });
    return {
      parse,
      texts: () => parsed,
      clear: () => {
        parsed = [];
      },
    };
  }

  it("each update parses the new text once: the open end, and no block again when it is cut off", async () => {
    const t = await setup();
    // Definitions make the text drawn whole; the fence left open at the end of the first swallows the rest.
    const bodies = TRICKY.filter(([name]) => !/reference|footnote/.test(name)).map(([, body]) => body);
    const text = [...bodies.slice(1), bodies[0]].join("\n\n");
    const { parse, texts, clear } = await spyOnParses();
    try {
      let first = true;
      for (const prefix of prefixes(text, 40)) {
        clear();
        await show(t, prefix);
        // The first text is parsed whole by the renderer; each later one once, from where its open end starts.
        const parsed = texts();
        expect(parsed.length, JSON.stringify(prefix)).toBe(1);
        expect(prefix.endsWith(parsed[0]), JSON.stringify(prefix)).toBe(true);
        if (first) expect(parsed[0]).toBe(prefix);
        first = false;
      }
      // The open end was cut into blocks along the way: the parse did not keep growing from the start.
      expect(texts()[0].length).toBeLessThan(bodies[0].length);
    } finally {
      parse.mockRestore();
    }
  });

  it("a burst drawn a step at a time is parsed once, when it arrives", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: new Date(2026, 5, 1, 12) });
    const t = await setup();
    const paragraphs = Array.from({ length: 40 }, (_, i) => `Абзац ${i}: ${"слово ".repeat(10)}$$x_${i}$$ конец.`);
    const draw = (text: string) => t.render(createElement(t.md.Markdown, { text, gradual: true }));
    await draw(paragraphs[0]);
    const { parse, texts } = await spyOnParses();
    try {
      await draw(paragraphs.join("\n\n"));
      for (let i = 0; i < 50 && t.host.querySelectorAll("p").length < paragraphs.length; i++) {
        await act(async () => vi.advanceTimersByTime(0));
      }
      expect(t.host.querySelectorAll("p").length).toBe(paragraphs.length);
      expect(texts()).toEqual([paragraphs.join("\n\n")]);
    } finally {
      parse.mockRestore();
    }
  });
});

describe("footnotes", () => {
  it("their section is headed in Russian", async () => {
    const t = await setup();
    await show(t, "Текст[^1]\n\n[^1]: Сноска.");
    expect(t.host.querySelector("section.footnotes h2")?.textContent).toBe("Сноски");
    expect(t.host.textContent).not.toContain("Footnotes");
  });
});

describe("link targets", () => {
  it("are filtered and sorted by the scheme the browser would read", async () => {
    const { safeUrl, linkKind } = await import("../../src/markdown/links");
    const rows: [string, string, string][] = [
      // target, filtered, kind of the filtered target
      ["\u0001 javascript:x", "", "none"],
      ["java\nscript:x", "", "none"],
      ["JAVA\tSCRIPT:x", "", "none"],
      ["java%09script:x", "", "none"],
      ["data:text/html,x", "", "none"],
      ["c:/Users/a.txt", "c:/Users/a.txt", "file"],
      ["D:%5cwork%5ca.txt", "D:%5cwork%5ca.txt", "file"],
      ["C:x", "", "none"],
      [" HTTPS://example.test", " HTTPS://example.test", "external"],
      ["Mailto:a@b.c", "Mailto:a@b.c", "external"],
      ["FILE:///etc/hosts", "FILE:///etc/hosts", "file"],
      ["docs/a:b.md", "docs/a:b.md", "file"],
      ["./a:b.md", "./a:b.md", "file"],
      ["#top", "#top", "anchor"],
      ["", "", "none"],
    ];
    for (const [target, filtered, kind] of rows) {
      expect(safeUrl(target), JSON.stringify(target)).toBe(filtered);
      expect(linkKind(safeUrl(target)), JSON.stringify(target)).toBe(kind);
    }
  });
});
