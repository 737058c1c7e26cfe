// jsdom has no matchMedia; the pages only ask it for the colour scheme.
if (typeof window !== "undefined" && !window.matchMedia) {
  window.matchMedia = ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addEventListener() {},
    removeEventListener() {},
    addListener() {},
    removeListener() {},
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
}

import { vi } from "vitest";

// Every test sees the same day: 1 June 2026, noon local time.
vi.setSystemTime(new Date(2026, 5, 1, 12, 0, 0));
