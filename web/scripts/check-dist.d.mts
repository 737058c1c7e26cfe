/** Returns the problems found in a built folder; empty when it is sound. */
export function checkDist(dir: string): string[];
