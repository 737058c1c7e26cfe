import type { Bridge } from "../types";
import { createMockBridge, type MockBridge, type Scenario } from "./mock_bridge";
import { defaultScenario } from "./default_scenario";
import { namedScenarios, scenarioHooks } from "./scenarios";

// The mock build's replacement for ../current.ts. Browser tests script it before the page's own
// scripts run: `window.__kavraMockScenarios` names scenarios of ./scenarios laid over the default
// one in order, and `window.__kavraMockScenario` holds plain answers laid over all of them. They
// drive it afterwards through `window.__kavraMock`, whose `hooks` reach the named scenarios' state.

declare global {
  interface Window {
    __kavraMockScenario?: Scenario;
    __kavraMockScenarios?: string[];
    __kavraMockHome?: string;
    __kavraMock?: Pick<MockBridge, "calls" | "windowCalls" | "emit" | "send" | "setScenario" | "play" | "focus" | "dragDrop" | "settled"> & {
      hooks: typeof scenarioHooks;
    };
  }
}

const g = typeof window !== "undefined" ? window : undefined;

export const mock: MockBridge = createMockBridge(
  { ...defaultScenario, ...namedScenarios(g?.__kavraMockScenarios ?? []), ...(g?.__kavraMockScenario ?? {}) },
  g?.__kavraMockHome ?? "/home/user",
);

if (g) {
  g.__kavraMock = {
    calls: mock.calls,
    windowCalls: mock.windowCalls,
    emit: mock.emit,
    send: mock.send,
    setScenario: mock.setScenario,
    play: mock.play,
    focus: mock.focus,
    dragDrop: mock.dragDrop,
    settled: mock.settled,
    hooks: scenarioHooks,
  };
}

export const bridge: Bridge = mock;
