import type { Scenario } from "../mock_bridge";

// Usage totals per period, dated back from the day the page runs: 7 days hold answers today and
// three days ago, 30 days add cost on one model, 90 days hold none.

const day = (back: number) => new Date(Date.now() - back * 86_400_000).toISOString().slice(0, 10);

export const usageScenario: Scenario = {
  local_usage: (args: { days: number }) => {
    if (args?.days === 90) return { total: { key: "", answers: 0, input: 0, output: 0, cost: 0 }, days: [], models: [] };
    const withCost = args?.days === 30;
    const days = [
      { key: day(3), answers: 4, input: 12_000, output: 3_400, cost: withCost ? 12.5 : 0 },
      { key: day(0), answers: 2, input: 2_400, output: 1_000, cost: 0 },
    ];
    return {
      total: { key: "", answers: 6, input: 14_400, output: 4_400, cost: withCost ? 12.5 : 0 },
      days,
      models: [
        { key: "kavra:qwen3.8-max", answers: 5, input: 12_345, output: 4_000, cost: withCost ? 12.5 : 0 },
        { key: "p1:gpt-4.1", answers: 1, input: 2_055, output: 400, cost: 0 },
      ],
    };
  },
};
