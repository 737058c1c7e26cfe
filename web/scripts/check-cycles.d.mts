/** The import graph of a folder: each module's absolute path to the modules it imports. */
export function importGraph(dir: string): Map<string, string[]>;
/** Returns one entry per group of modules that import each other: `modules`, every module of the
 *  group, and `circle`, one path through them that ends where it starts; folder-relative names.
 *  Empty when the folder has none. */
export function findCycles(dir: string): { circle: string[]; modules: string[] }[];
