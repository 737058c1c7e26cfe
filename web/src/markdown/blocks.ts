import type { Nodes, Root } from "mdast";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkParse from "remark-parse";
import { unified } from "unified";

// A growing text (a streamed answer) drawn as finished blocks and one open end. A finished block
// is parsed once and kept; each update parses only the open end again. The cuts come from the
// parser's own tree of the open end, so fenced code, math, HTML blocks and lists decide for
// themselves where they end; a cut is only taken where no later text can change what came before,
// and never right after a heading or a rule, whose spacing rules reach the block that follows.
// That tree is also what each piece is drawn from: the open end's text is parsed once per update,
// and a block cut off it keeps the nodes it was parsed into.

/** One piece of the text with where it starts; the start is also its React key. */
export interface Piece {
  start: number;
  text: string;
  /** The piece's nodes from the parse that found it; absent when the text is drawn whole unparsed. */
  parsed?: Parsed;
}

/**
 * Top-level nodes of a parse: those a parse of the piece's text alone gives, with their positions
 * in the text that was parsed.
 */
export interface Parsed {
  tree: Root;
  /** The text the parse read, which the nodes' positions point into. */
  source: string;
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
 * The indices of the later top-level nodes of `tree` that a piece may be cut off before: the
 * text before such a node can never change meaning, however the text grows. Such a node starts
 * a line at its first column after a blank line, so no list, quote or paragraph before it goes
 * on into it, and its first line is complete, so what kind of block it is no longer changes (a
 * "1" that becomes "1. x" would continue a list before it; a "#" that becomes "#x" is a
 * paragraph's lazy line). The last node is never cut off: it is the one still growing. Nor is a
 * node cut off from the heading or rule before it, so that the rules that space an element by
 * the one before it see both.
 */
function safeCuts(text: string, tree: Root): number[] {
  const cuts: number[] = [];
  const nodes = tree.children;
  for (let k = 1; k < nodes.length; k++) {
    const at = nodes[k].position?.start.offset;
    if (at === undefined || (at > 0 && text[at - 1] !== "\n")) continue;
    if (!blankLineBefore(text, at) || text.indexOf("\n", at) < 0) continue;
    // A heading or a rule sets the spacing of the element after it: both stay in one block.
    const before = nodes[k - 1].type;
    if (before === "heading" || before === "thematicBreak") continue;
    cuts.push(k);
  }
  return cuts;
}

/** The top-level nodes `from` to `to` of a parse of `source`, as a tree of their own. */
function part(tree: Root, source: string, from: number, to: number): Parsed {
  return { tree: from === 0 && to === tree.children.length ? tree : { type: "root", children: tree.children.slice(from, to) }, source };
}

/** The block structure of a text: the renderer's own parse, without the HTML stages after it. */
const outline = unified()
  .use(remarkParse)
  .use(remarkGfm)
  .use(remarkMath, { singleDollarTextMath: false });

/**
 * The layout of one growing text across updates. Each `layout` parses the open end's block
 * structure and cuts off every block that can no longer change, so a text that grew by many
 * blocks at once (a burst of deltas, a late timer) is drawn as those blocks, never as one long
 * open end. Every piece carries its nodes from that parse, so the renderer parses nothing again:
 * not the open end, nor a block when it is cut off. A text that did not grow from the last one
 * is drawn whole, unparsed here (the renderer parses it): a text that is shown once and never
 * grows (a stored answer) costs no second parse. A text with a link or footnote definition is
 * drawn whole: a definition changes references anywhere in the text.
 */
export class BlockSplitter {
  private blocks: Piece[] = [];
  /** Where the open end starts; the text before it is the finished blocks'. */
  private end = 0;
  /** A definition was found: the texts grown from this one are drawn whole. */
  private defined = false;

  /** The text of the last layout; null before the first. */
  private last: string | null = null;

  layout(text: string): Layout {
    const grown = this.last !== null && text.startsWith(this.last);
    this.last = text;
    let tail: Parsed | undefined;
    if (!grown) {
      this.blocks = [];
      this.end = 0;
      this.defined = false;
    } else if (!this.defined) {
      const open = text.slice(this.end);
      const tree = outline.parse(open) as Root;
      if (hasDefinition(tree)) {
        this.defined = true;
        this.blocks = [];
        // The tree is the whole text's when the open end was all of it.
        if (this.end === 0) tail = { tree, source: open };
        this.end = 0;
      } else {
        let from = 0;
        let first = 0;
        for (const k of safeCuts(open, tree)) {
          const at = tree.children[k].position!.start.offset!;
          this.blocks.push({ start: this.end + from, text: open.slice(from, at), parsed: part(tree, open, first, k) });
          from = at;
          first = k;
        }
        this.end += from;
        tail = part(tree, open, first, tree.children.length);
      }
    }
    return { blocks: [...this.blocks], tail: { start: this.end, text: text.slice(this.end), parsed: tail } };
  }
}
