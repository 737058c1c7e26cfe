import "../../src/theme/theme.css";
import "katex/dist/katex.min.css";
import hljs from "highlight.js/lib/common";
import katex from "katex";
import { Marked, type TokenizerAndRendererExtension } from "marked";
import { ANSWER, answerBox, timed } from "./measure";

// The peer of the first-render bench: marked turning the same answer into one HTML string, with
// highlight.js colouring the code and KaTeX setting the formulas, set with innerHTML.

const DETECTED = ["bash", "javascript", "typescript", "python", "json", "go", "rust", "css", "xml", "sql", "yaml", "diff"];
const tex = (text: string, displayMode: boolean) => katex.renderToString(text, { displayMode, throwOnError: false, trust: false });

// Formulas between double dollars: on lines of their own a block, inside a line inline.
const math: TokenizerAndRendererExtension[] = [
  {
    name: "mathBlock",
    level: "block",
    start: (src) => /^\$\$\n/m.exec(src)?.index,
    tokenizer(src) {
      const m = /^\$\$\n([\s\S]+?)\n\$\$(?:\n|$)/.exec(src);
      return m ? { type: "mathBlock", raw: m[0], text: m[1] } : undefined;
    },
    renderer: (token) => tex(token.text, true),
  },
  {
    name: "mathInline",
    level: "inline",
    start: (src) => src.indexOf("$$"),
    tokenizer(src) {
      const m = /^\$\$([^$\n]+?)\$\$/.exec(src);
      return m ? { type: "mathInline", raw: m[0], text: m[1] } : undefined;
    },
    renderer: (token) => tex(token.text, false),
  },
];

const marked = new Marked({
  gfm: true,
  extensions: math,
  renderer: {
    code({ text, lang }) {
      const language = lang && hljs.getLanguage(lang) ? lang : "";
      const html = language ? hljs.highlight(text, { language }).value : hljs.highlightAuto(text, DETECTED).value;
      return `<pre><code class="hljs language-${language || "plaintext"}">${html}</code></pre>\n`;
    },
  },
});

window.__render = () => {
  const box = answerBox();
  box.className = "prose-chat selectable";
  return timed(() => {
    box.innerHTML = marked.parse(ANSWER, { async: false }) as string;
  });
};
