import type { Element, Root } from "hast";
import type { LanguageFn } from "highlight.js";
import rehypeHighlight from "rehype-highlight";
import { COMMON_GRAMMARS } from "./grammars";

// The code highlighter of rendered messages: highlight.js's common set of grammars, through the
// rehype plug-in. highlight.js builds a grammar's matchers the first time the grammar is used,
// which costs tens of milliseconds for the larger ones (more on a busy machine), so the grammars
// can be made ready ahead of use (`prepareGrammar`), one at a time, while the page is idle.

/** Languages guessed for untagged code; guessing among all of them picks oddities for short snippets. */
export const DETECTED = ["bash", "javascript", "typescript", "python", "json", "go", "rust", "css", "xml", "sql", "yaml", "diff"];

/** The grammars in the order they are made ready: those that guessing tries first, then the rest. */
export const GRAMMARS: readonly string[] = [...DETECTED, ...Object.keys(COMMON_GRAMMARS).filter((name) => !DETECTED.includes(name))];

/**
 * The definition each grammar gave the highlighter, by name. highlight.js keeps the very object
 * a grammar returns and marks it `isCompiled` once its matchers are built.
 */
const definitions = new Map<string, { isCompiled?: boolean }>();

const languages = Object.fromEntries(
  Object.entries(COMMON_GRAMMARS).map(([name, grammar]) => [
    name,
    ((hljs) => {
      const definition = grammar(hljs);
      definitions.set(name, definition as { isCompiled?: boolean });
      return definition;
    }) as LanguageFn,
  ]),
);

const highlight = rehypeHighlight({ languages, detect: true, subset: DETECTED, plainText: ["nohighlight", "no-highlight"] });

type File = Parameters<typeof highlight>[1];

const PLAIN = "no-highlight";

function classesOf(el: Element): string[] {
  const c = el.properties?.className;
  return Array.isArray(c) ? c.map(String) : [];
}

/**
 * Whether a code block's source is a fence still waiting for its closing line: the open end of a
 * streaming answer. Indented code has no fence and is always whole.
 */
function fenceOpen(source: string): boolean {
  const opening = /^[ \t]*(`{3,}|~{3,})/.exec(source);
  if (!opening) return false;
  const lineEnd = source.indexOf("\n");
  if (lineEnd < 0) return true;
  // The closing line, without the quote markers and indentation of a block the code sits in.
  const last = source.slice(source.lastIndexOf("\n") + 1).replace(/^[\s>]*/, "").trim();
  const fence = opening[1];
  return !(last.length >= fence.length && [...last].every((c) => c === fence[0]));
}

/**
 * The untagged code blocks whose fence is still open. Guessing a language tries a dozen grammars
 * (tens of milliseconds), and an open block changes with every update of a streaming answer, so
 * such a block stays plain until its closing line comes and is guessed once then.
 */
function openUntagged(tree: Root, source: string): Element[] {
  const out: Element[] = [];
  const visit = (node: Root | Element) => {
    for (const child of node.children) {
      if (child.type !== "element") continue;
      if (child.tagName === "pre") {
        const code = child.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
        const start = child.position?.start.offset;
        const end = child.position?.end.offset;
        if (code && start !== undefined && end !== undefined && !classesOf(code).some((c) => c.startsWith("language-") || c === "nohighlight" || c === PLAIN)) {
          if (fenceOpen(source.slice(start, end))) out.push(code);
        }
        continue;
      }
      visit(child);
    }
  };
  visit(tree);
  return out;
}

/** The highlighter, kept from failing the whole message: a grammar that throws leaves its block plain. */
export function rehypeSafeHighlight() {
  return (tree: Root, file: File) => {
    const source = typeof file.value === "string" ? file.value : "";
    const open = source === "" ? [] : openUntagged(tree, source);
    for (const code of open) code.properties = { ...code.properties, className: [...classesOf(code), PLAIN] };
    try {
      highlight(tree, file);
    } catch {
      // Blocks done before the failure keep their colours; the rest stay plain.
    } finally {
      for (const code of open) code.properties = { ...code.properties, className: classesOf(code).filter((c) => c !== PLAIN) };
    }
  };
}

/** Whether the grammar's matchers are built, so that its next use costs only the highlighting. */
export function grammarReady(name: string): boolean {
  return definitions.get(name)?.isCompiled === true;
}

/**
 * A few lines that reach into the common modes of most grammars (comments, strings, numbers,
 * calls, blocks, tags, keys): the engine compiles a regular expression at its first match, so a
 * grammar that has matched these is ready in its own matchers as well as in highlight.js's.
 */
const SAMPLE = [
  "# note",
  "// note",
  "/* note */",
  'import x from "y";',
  "const a = f(1, 'b', 0x1F, 2.5e3); // end",
  "function g(a, b) { return a + b; }",
  "class C extends D { m() {} }",
  'if (a >= 1 && b != null) { print("t") }',
  '<div class="c">t</div>',
  "key: value",
  "- item",
  '$ echo "$HOME" | grep -c x',
  "SELECT a FROM b WHERE c = 'd';",
  "",
].join("\n");

/** Builds a grammar's matchers by highlighting the sample with it, the way a code block is highlighted. */
export function prepareGrammar(name: string): void {
  if (grammarReady(name)) return;
  const code: Element = { type: "element", tagName: "code", properties: { className: [`language-${name}`] }, children: [{ type: "text", value: SAMPLE }] };
  const tree: Root = { type: "root", children: [{ type: "element", tagName: "pre", properties: {}, children: [code] }] };
  rehypeSafeHighlight()(tree, { message() {} } as unknown as File);
}
