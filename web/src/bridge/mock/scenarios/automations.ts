import type { Scenario } from "../mock_bridge";

// Two automations kept for the page's life: a weekly report with a history and a switched-off
// one-time task. Running one adds a run; saving replaces or adds.

const now = () => Math.floor(Date.now() / 1000);

let tasks: Record<string, unknown>[] = [
  {
    id: "a1",
    title: "Отчёт",
    prompt: "Собери отчёт о продажах",
    cwd: "/home/user/proj",
    providerId: "kavra",
    model: "qwen3.8-max",
    mode: "acceptEdits",
    schedule: { kind: "weekly", weekday: 1, time: "07:30" },
    enabled: true,
    maxRuns: 21,
    runs: [
      { at: now() - 86_400, chatId: "c1", status: "error", error: "модель не ответила", durationMs: 1530 },
      { at: now() - 7 * 86_400, chatId: "c2", status: "done", error: null, durationMs: 64_000 },
    ],
    nextRun: now() + 3600,
    runCount: 2,
  },
  {
    id: "a2",
    title: "Напоминание",
    prompt: "Напомни о встрече",
    cwd: "",
    providerId: "p1",
    model: "gone-model",
    mode: "default",
    schedule: { kind: "once", at: "2026-06-01T10:00" },
    enabled: false,
    maxRuns: null,
    runs: [],
    nextRun: null,
    runCount: 0,
  },
];
let next = 3;

export const automationsScenario: Scenario = {
  automations_list: () => tasks.map((t) => ({ ...t })),
  automation_save: (args: { task: Record<string, unknown> }) => {
    const t = { ...args.task };
    if (!t.id) t.id = `a${next++}`;
    tasks = tasks.some((x) => x.id === t.id) ? tasks.map((x) => (x.id === t.id ? t : x)) : [...tasks, t];
    return null;
  },
  automation_toggle: (args: { id: string; enabled: boolean }) => {
    tasks = tasks.map((t) => (t.id === args.id ? { ...t, enabled: args.enabled, nextRun: args.enabled ? now() + 3600 : null } : t));
    return null;
  },
  automation_delete: (args: { id: string }) => {
    tasks = tasks.filter((t) => t.id !== args.id);
    return null;
  },
  automation_run_now: (args: { id: string }) => {
    tasks = tasks.map((t) =>
      t.id === args.id ? { ...t, runs: [{ at: now(), chatId: "c-new", status: "running", error: null, durationMs: null }, ...(t.runs as unknown[])], runCount: (t.runCount as number) + 1 } : t,
    );
    return null;
  },
  open_in_main: { value: null },
  pick_folder: { value: "/home/user/reports" },
};
