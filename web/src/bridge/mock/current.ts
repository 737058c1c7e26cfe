import type { Bridge } from "../types";
import { createMockBridge, type MockBridge, type Scenario } from "./mock_bridge";
import { defaultScenario } from "./default_scenario";

// The mock build's replacement for ../current.ts. Browser tests script it before the page's own
// scripts run by setting `window.__kavraMockScenario` (answers laid over the default scenario),
// and drive it afterwards through `window.__kavraMock`.

declare global {
  interface Window {
    __kavraMockScenario?: Scenario;
    __kavraMockHome?: string;
    __kavraMock?: Pick<MockBridge, "calls" | "windowCalls" | "emit" | "send" | "setScenario" | "play" | "focus" | "settled">;
  }
}

const g = typeof window !== "undefined" ? window : undefined;

export const mock: MockBridge = createMockBridge({ ...defaultScenario, ...(g?.__kavraMockScenario ?? {}) }, g?.__kavraMockHome ?? "/home/user");

if (g) {
  g.__kavraMock = {
    calls: mock.calls,
    windowCalls: mock.windowCalls,
    emit: mock.emit,
    send: mock.send,
    setScenario: mock.setScenario,
    play: mock.play,
    focus: mock.focus,
    settled: mock.settled,
  };
}

export const bridge: Bridge = mock;
