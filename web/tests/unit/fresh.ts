import { vi } from "vitest";

// Fresh copies of the page-level modules (settings cache, sign-in status, query cache, mock bridge)
// for one test, so no state leaks between tests.
export async function fresh() {
  vi.resetModules();
  const { mock } = await import("../../src/bridge/mock/current");
  mock.reset();
  mock.setScenario({});
  return {
    mock,
    settings: await import("../../src/lib/settings"),
    invoke: await import("../../src/lib/invoke"),
    site: await import("../../src/lib/site"),
    auth: await import("../../src/lib/auth"),
    query: await import("../../src/lib/query"),
    api: await import("../../src/lib/api"),
    theme: await import("../../src/lib/theme"),
  };
}
