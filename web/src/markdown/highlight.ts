import type { Element, Root } from "hast";
import type { LanguageFn } from "highlight.js";
import arduino from "highlight.js/lib/languages/arduino";
import bash from "highlight.js/lib/languages/bash";
import c from "highlight.js/lib/languages/c";
import cpp from "highlight.js/lib/languages/cpp";
import csharp from "highlight.js/lib/languages/csharp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import graphql from "highlight.js/lib/languages/graphql";
import ini from "highlight.js/lib/languages/ini";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import kotlin from "highlight.js/lib/languages/kotlin";
import less from "highlight.js/lib/languages/less";
import lua from "highlight.js/lib/languages/lua";
import makefile from "highlight.js/lib/languages/makefile";
import markdown from "highlight.js/lib/languages/markdown";
import objectivec from "highlight.js/lib/languages/objectivec";
import perl from "highlight.js/lib/languages/perl";
import php from "highlight.js/lib/languages/php";
import phpTemplate from "highlight.js/lib/languages/php-template";
import plaintext from "highlight.js/lib/languages/plaintext";
import python from "highlight.js/lib/languages/python";
import pythonRepl from "highlight.js/lib/languages/python-repl";
import r from "highlight.js/lib/languages/r";
import ruby from "highlight.js/lib/languages/ruby";
import rust from "highlight.js/lib/languages/rust";
import scss from "highlight.js/lib/languages/scss";
import shell from "highlight.js/lib/languages/shell";
import sql from "highlight.js/lib/languages/sql";
import swift from "highlight.js/lib/languages/swift";
import typescript from "highlight.js/lib/languages/typescript";
import vbnet from "highlight.js/lib/languages/vbnet";
import wasm from "highlight.js/lib/languages/wasm";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import rehypeHighlight from "rehype-highlight";

// The code highlighter of rendered messages: highlight.js's common set of grammars, through the
// rehype plug-in. highlight.js builds a grammar's matchers the first time the grammar is used,
// which costs tens of milliseconds for the larger ones (more on a busy machine), so the grammars
// can be made ready ahead of use (`prepareGrammar`), one at a time, while the page is idle.

/** Languages guessed for untagged code; guessing among all of them picks oddities for short snippets. */
export const DETECTED = ["bash", "javascript", "typescript", "python", "json", "go", "rust", "css", "xml", "sql", "yaml", "diff"];

const COMMON: Record<string, LanguageFn> = {
  arduino, bash, c, cpp, csharp, css, diff, go, graphql, ini, java, javascript, json, kotlin, less, lua, makefile,
  markdown, objectivec, perl, php, "php-template": phpTemplate, plaintext, python, "python-repl": pythonRepl, r, ruby,
  rust, scss, shell, sql, swift, typescript, vbnet, wasm, xml, yaml,
};

/** The grammars in the order they are made ready: those that guessing tries first, then the rest. */
export const GRAMMARS: readonly string[] = [...DETECTED, ...Object.keys(COMMON).filter((name) => !DETECTED.includes(name))];

/**
 * The definition each grammar gave the highlighter, by name. highlight.js keeps the very object
 * a grammar returns and marks it `isCompiled` once its matchers are built.
 */
const definitions = new Map<string, { isCompiled?: boolean }>();

const languages = Object.fromEntries(
  Object.entries(COMMON).map(([name, grammar]) => [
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

/** The highlighter, kept from failing the whole message: a grammar that throws leaves its block plain. */
export function rehypeSafeHighlight() {
  return (tree: Root, file: File) => {
    try {
      highlight(tree, file);
    } catch {
      // Blocks done before the failure keep their colours; the rest stay plain.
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
