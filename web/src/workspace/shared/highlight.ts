import hljs from "highlight.js/lib/core";
import { COMMON_GRAMMARS } from "../../markdown/grammars";

// The viewer's grammars are the package's common set, which is the messages' set without arduino.
for (const [name, grammar] of Object.entries(COMMON_GRAMMARS)) if (name !== "arduino") hljs.registerLanguage(name, grammar);

// Highlighted code as separate lines, each valid HTML on its own, so that a viewer can number,
// tint and select lines one by one.

/** Texts from this length on are shown unhighlighted: highlighting them would stall the page. */
export const HIGHLIGHT_LIMIT_CHARS = 200_000;

export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

/**
 * Cuts highlighted HTML at its newlines. Spans open across a newline are closed at its end and
 * opened again on the next line, so that no line leaves a tag open.
 */
export function splitHighlighted(html: string): string[] {
  const lines: string[] = [];
  const open: string[] = [];
  let line = "";
  const tag = /<span[^>]*>|<\/span>|\n/g;
  let at = 0;
  for (let m = tag.exec(html); m; m = tag.exec(html)) {
    line += html.slice(at, m.index);
    at = m.index + m[0].length;
    if (m[0] === "\n") {
      lines.push(line + "</span>".repeat(open.length));
      line = open.join("");
    } else if (m[0] === "</span>") {
      open.pop();
      line += m[0];
    } else {
      open.push(m[0]);
      line += m[0];
    }
  }
  lines.push(line + html.slice(at));
  return lines;
}

/** The text's lines as HTML: highlighted in the language when there is one and the text is not too long. */
export function highlightLines(text: string, language: string | null): string[] {
  let html: string | null = null;
  if (language && text.length < HIGHLIGHT_LIMIT_CHARS && hljs.getLanguage(language)) {
    try {
      html = hljs.highlight(text, { language, ignoreIllegals: true }).value;
    } catch {
      html = null;
    }
  }
  return splitHighlighted(html ?? escapeHtml(text));
}
