import type { Nodes, Root } from "mdast";

// A growing text (a streamed answer) drawn as finished blocks and one open end. A finished block
// is parsed once and kept; each update parses only the open end again. The cuts come from the
// parser's own tree of the open end, so fenced code, math, HTML blocks and lists decide for
// themselves where they end; a cut is only taken where no later text can change what came before.

/** One piece of the text with where it starts; the start is also its React key. */
export interface Piece {
  start: number;
  text: string;
}

export interface Layout {
  /** The finished blocks, in order; empty when the text is drawn whole. */
  blocks: readonly Piece[];
  /** The open end: everything after the finished blocks. */
  tail: Piece;
}

/** A blank line (spaces and tabs only) just before `at`, which is a line start. */
function blankLineBefore(text: string, at: number): boolean {
  if (at < 2 || text[at - 1] !== "\n") return false;
  for (let i = at - 2; i >= 0; i--) {
    const c = text[i];
    if (c === "\n") return true;
    if (c !== " " && c !== "\t" && c !== "\r") return false;
  }
  return false;
}

/** Whether the tree holds a link or footnote definition, which reaches back over the whole text. */
function hasDefinition(node: Nodes): boolean {
  if (node.type === "definition" || node.type === "footnoteDefinition") return true;
  // Definitions are blocks: only the containers of blocks can hold one.
  if (node.type !== "root" && node.type !== "blockquote" && node.type !== "list" && node.type !== "listItem") return false;
  return node.children.some((c) => hasDefinition(c as Nodes));
}

/**
 * The offsets in `text` where a later top-level node starts and the text before it can never
 * change meaning, however the text grows. Such a node starts a line at its first column after a
 * blank line, so no list, quote or paragraph before it goes on into it, and its first line is
 * complete, so what kind of block it is no longer changes (a "1" that becomes "1. x" would
 * continue a list before it; a "#" that becomes "#x" is a paragraph's lazy line). The last node
 * is never cut off: it is the one still growing.
 */
export function safeCuts(text: string, tree: Root): number[] {
  const cuts: number[] = [];
  const nodes = tree.children;
  for (let k = 1; k < nodes.length; k++) {
    const at = nodes[k].position?.start.offset;
    if (at === undefined || (at > 0 && text[at - 1] !== "\n")) continue;
    if (!blankLineBefore(text, at) || text.indexOf("\n", at) < 0) continue;
    cuts.push(at);
  }
  return cuts;
}

/**
 * The layout of one growing text across updates. `layout` is called with each new text; `observe`
 * with the parser's tree of the open end as the renderer parses it, which tells the next `layout`
 * where it may cut. A text that is not the last one grown starts over. A text with a link or
 * footnote definition is drawn whole: a definition changes references anywhere in the text.
 */
export class BlockSplitter {
  private blocks: Piece[] = [];
  /** Where the open end starts; the text before it is the finished blocks'. */
  private end = 0;
  private head = "";
  private tail = "";
  /** Cuts found in the open end's last parse, relative to its start. */
  private cuts: { tail: string; at: number[] } | null = null;
  private definitions = false;

  layout(text: string): Layout {
    if (!text.startsWith(this.head)) this.reset();
    if (this.definitions && this.blocks.length > 0) this.reset(true);
    const open = text.slice(this.end);
    if (this.cuts !== null && !this.definitions && open.startsWith(this.cuts.tail)) {
      let from = 0;
      for (const at of this.cuts.at) {
        this.blocks.push({ start: this.end + from, text: open.slice(from, at) });
        from = at;
      }
      this.end += from;
      this.head = text.slice(0, this.end);
    }
    this.cuts = null;
    this.tail = text.slice(this.end);
    return { blocks: [...this.blocks], tail: { start: this.end, text: this.tail } };
  }

  /**
   * Takes the tree the renderer parsed from the open end. Returns true when the text is found to
   * need drawing whole while the last layout had finished blocks: the caller lays it out again.
   */
  observe(tail: string, tree: Root): boolean {
    if (tail !== this.tail) return false;
    if (!this.definitions && hasDefinition(tree)) {
      this.definitions = true;
      return this.blocks.length > 0;
    }
    if (!this.definitions) this.cuts = { tail, at: safeCuts(tail, tree) };
    return false;
  }

  private reset(keepDefinitions = false) {
    this.blocks = [];
    this.end = 0;
    this.head = "";
    this.cuts = null;
    if (!keepDefinitions) this.definitions = false;
  }
}
