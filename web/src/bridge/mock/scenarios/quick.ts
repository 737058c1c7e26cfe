import type { Scenario } from "../mock_bridge";

// The quick window's own commands; the calls are what a test reads.

export const quickScenario: Scenario = {
  quick_resize: { value: null },
  quick_hide: { value: null },
  open_in_main: { value: null },
};
