import { describe, expect, it } from "vitest";
import { findMatches } from "../../src/chatview/find";

function root(html: string): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = html;
  document.body.replaceChildren(el);
  return el;
}

const texts = (ranges: Range[]) => ranges.map((r) => r.toString());

describe("find in chat", () => {
  it("finds every non-overlapping occurrence, case-insensitively in Russian, in document order", () => {
    const el = root("<p>Привет, ПРИВЕТ</p><p><b>привет</b>ааа</p>");
    expect(texts(findMatches(el, "  привет "))).toEqual(["Привет", "ПРИВЕТ", "привет"]);
    expect(findMatches(el, "аа")).toHaveLength(1);
  });

  it("skips the find box, scripts, styles, text areas, inputs and hidden text", () => {
    const el = root(
      '<div data-find-box=""><span>код</span></div><script>код</script><style>.код{}</style>' +
        '<textarea>код</textarea><input value="код"><p style="display:none">код</p><p hidden>код</p><p>код</p>',
    );
    const found = findMatches(el, "код");
    expect(found).toHaveLength(1);
    expect(found[0].startContainer.parentElement?.tagName).toBe("P");
  });

  it("finds nothing for a blank query and skips nodes whose lower case changes length", () => {
    const el = root("<p>İstanbul istanbul</p><p>istanbul</p>");
    expect(findMatches(el, "   ")).toEqual([]);
    // "İ" lower-cases to two code units: offsets in that node would point at the wrong letters.
    const found = findMatches(el, "istanbul");
    expect(found).toHaveLength(1);
    expect(found[0].startContainer.nodeValue).toBe("istanbul");
  });
});
