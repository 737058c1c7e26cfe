// The front-end path that `ui_ready` handed over at start-up (a deep link or `open_in_main`),
// kept until the window frame opens it.

let pending: string | null = null;

export function setPendingPath(path: string | null): void {
  pending = path || null;
}

/** Returns the pending path once and forgets it. */
export function takePendingPath(): string | null {
  const path = pending;
  pending = null;
  return path;
}
