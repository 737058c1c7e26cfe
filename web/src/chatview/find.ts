// Finding a query in the chat's message list: every occurrence in the visible text, as ranges.

/** Elements whose text is never searched: the find box, scripts, styles and fields. */
const SKIPPED = new Set(["SCRIPT", "STYLE", "TEXTAREA", "INPUT", "NOSCRIPT", "TEMPLATE"]);
const FIND_BOX = "[data-find-box]";

function shown(el: Element): boolean {
  if (SKIPPED.has(el.tagName) || el.matches(FIND_BOX) || el.hasAttribute("hidden")) return false;
  // jsdom has no checkVisibility; there every element counts as shown.
  return typeof el.checkVisibility !== "function" || el.checkVisibility();
}

/**
 * The non-overlapping occurrences of the trimmed query, case-insensitive (lower case in the ru
 * locale), in the visible, non-blank text nodes under `root`, in document order. A node whose
 * lower-case form changes its length is skipped: its offsets would not map back to the text.
 */
export function findMatches(root: HTMLElement, query: string): Range[] {
  const needle = query.trim().toLocaleLowerCase("ru");
  if (needle === "") return [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode: (node) => {
      if (node.nodeType === Node.ELEMENT_NODE) return shown(node as Element) ? NodeFilter.FILTER_SKIP : NodeFilter.FILTER_REJECT;
      return (node as Text).data.trim() === "" ? NodeFilter.FILTER_SKIP : NodeFilter.FILTER_ACCEPT;
    },
  });
  const matches: Range[] = [];
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    const text = node.data;
    const lower = text.toLocaleLowerCase("ru");
    if (lower.length !== text.length) continue;
    for (let at = lower.indexOf(needle); at !== -1; at = lower.indexOf(needle, at + needle.length)) {
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + needle.length);
      matches.push(range);
    }
  }
  return matches;
}
