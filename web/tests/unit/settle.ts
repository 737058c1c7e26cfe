import { act } from "react";
import { vi } from "vitest";

// How long a test waits for the page to reach a state. Only a bound: a test goes on the moment
// the state is there, so it is generous for machines busy with other suites (a 60-message chat
// drawn in jsdom took over 3 s under a load of 30).
export const SETTLE_MS = 20_000;

// Polls `want` until it holds, letting React render what queries and timers delivered in between.
export const settle = async (want: () => void, timeout = SETTLE_MS) =>
  vi.waitFor(
    async () => {
      await act(async () => {});
      want();
    },
    { timeout, interval: 20 },
  );
