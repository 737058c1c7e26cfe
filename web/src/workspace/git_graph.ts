// The commit graph of the history list: which lane each commit sits in and which lines its row
// draws. Commits come newest first, in the order the back end sends them.

export interface GraphCommit {
  hash: string;
  parents: readonly string[];
}

export interface GraphRow {
  lane: number;
  /** The hash each lane waited for above this row ("" for a free lane). */
  before: string[];
  /** The same below this row. */
  after: string[];
  parentLanes: number[];
  /** Lanes other than the commit's own that end in this commit. */
  merging: number[];
}

export interface Graph {
  rows: GraphRow[];
  width: number;
}

export function laneGraph(commits: readonly GraphCommit[]): Graph {
  let lanes: string[] = [];
  let width = 1;
  const rows: GraphRow[] = [];
  for (const commit of commits) {
    const before = lanes.slice();
    const waiting: number[] = [];
    for (let i = 0; i < lanes.length; i++) if (lanes[i] === commit.hash) waiting.push(i);
    let lane = waiting.length > 0 ? waiting[0] : lanes.indexOf("");
    if (lane < 0) lane = lanes.length;
    const next = lanes.slice();
    while (next.length <= lane) next.push("");
    for (const i of waiting) next[i] = "";
    const parentLanes: number[] = [];
    commit.parents.forEach((parent, n) => {
      let slot = next.indexOf(parent);
      if (slot < 0) {
        if (n === 0) slot = lane;
        else {
          slot = next.indexOf("");
          if (slot < 0) slot = next.length;
        }
      }
      next[slot] = parent;
      parentLanes.push(slot);
    });
    while (next.length > 0 && next[next.length - 1] === "") next.pop();
    lanes = next;
    width = Math.max(width, before.length, lanes.length, lane + 1);
    rows.push({ lane, before, after: lanes.slice(), parentLanes, merging: waiting.filter((i) => i !== lane) });
  }
  return { rows, width };
}

export const ROW_HEIGHT = 30;
const MIDDLE = 15;
export const laneX = (lane: number) => 8 + 12 * lane;

export interface Segment {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

/** The lines of one row, in drawing order. */
export function rowSegments(row: GraphRow): Segment[] {
  const out: Segment[] = [];
  row.before.forEach((hash, slot) => {
    if (hash === "") return;
    if (slot === row.lane || row.merging.includes(slot)) {
      out.push({ x1: laneX(slot), y1: 0, x2: laneX(row.lane), y2: MIDDLE });
      return;
    }
    const below = row.after.indexOf(hash);
    if (below >= 0) out.push({ x1: laneX(slot), y1: 0, x2: laneX(below), y2: ROW_HEIGHT });
  });
  for (const p of row.parentLanes) out.push({ x1: laneX(row.lane), y1: MIDDLE, x2: laneX(p), y2: ROW_HEIGHT });
  return out;
}

export const graphWidth = (width: number) => laneX(width - 1) + 8;
export const dotRadius = (head: boolean) => (head ? 4.5 : 3.5);
