// Find in chat: the matches of a query in the visible text of the message list, as DOM ranges.

/** Elements whose text is not chat text: the find box itself, code that does not show, fields. */
const SKIPPED = new Set(["SCRIPT", "STYLE", "TEXTAREA", "INPUT", "NOSCRIPT", "TEMPLATE"]);
export const FIND_BOX_ATTR = "data-find-box";

function hidden(el: Element): boolean {
  if (SKIPPED.has(el.tagName) || el.hasAttribute(FIND_BOX_ATTR) || (el as HTMLElement).hidden) return true;
  // The engine's own answer, where it has one, costs far less than a computed style per element.
  // An element that makes no box of its own (`display: contents`, as the pieces of rendered text)
  // fails that check while its children show.
  if (typeof el.checkVisibility === "function") return !el.checkVisibility() && el.ownerDocument.defaultView?.getComputedStyle(el).display !== "contents";
  const view = el.ownerDocument.defaultView;
  if (!view) return false;
  const style = view.getComputedStyle(el);
  return style.display === "none" || style.visibility === "hidden";
}

/**
 * Every non-overlapping occurrence of the trimmed query in the visible text nodes under `root`,
 * case-insensitively (Unicode lower case, the same for Russian as its own rule), in document order. A node whose lower-case form has
 * another length is skipped: offsets in it would not point at the same characters.
 */
export function findMatches(root: HTMLElement, query: string): Range[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [];
  const doc = root.ownerDocument;
  // A hidden element is rejected with its whole subtree, so each element is looked at once.
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode: (node) => {
      if (node.nodeType === Node.TEXT_NODE) return NodeFilter.FILTER_ACCEPT;
      return node !== root && hidden(node as Element) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_SKIP;
    },
  });
  const ranges: Range[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.nodeValue ?? "";
    if (text.trim() === "") continue;
    const lower = text.toLowerCase();
    if (lower.length !== text.length) continue;
    for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + needle.length)) {
      const range = doc.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + needle.length);
      ranges.push(range);
    }
  }
  return ranges;
}
