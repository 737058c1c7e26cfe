import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import { all, byText, click, q, settle, type } from "./settings_dom";
import { barHeight, dayRows, formatCount, lastDays, scaleTop } from "../../src/settings/work/usage_math";
import { changeKind, maxRunsOf, runsWord, saveBlocked, scheduleText, splitModelKey, type Schedule } from "../../src/settings/work/schedule";
import { telegramInterval } from "../../src/settings/work/telegram";
import { answerConfirm } from "./confirm_dom";

// Usage, automations and Telegram: the arithmetic and words as tables, then the sections over the
// stateful mock.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

describe("usage figures", () => {
  it("a 7-day period with 3,400 tokens today: six empty bars and one of 95 px under a top of 5,000", () => {
    const now = new Date("2026-06-01T12:00:00Z");
    const days = dayRows({ days: [{ key: "2026-06-01", answers: 1, input: 3000, output: 400, cost: 0 }] }, 7, now);
    expect(days.map((d) => d.key)).toEqual(["2026-05-26", "2026-05-27", "2026-05-28", "2026-05-29", "2026-05-30", "2026-05-31", "2026-06-01"]);
    const top = scaleTop(Math.max(...days.map((d) => d.input + d.output)));
    expect(top).toBe(5000);
    expect(days.map((d) => barHeight(d.input + d.output, top))).toEqual([0, 0, 0, 0, 0, 0, 95]);
  });

  it.each([
    [1, 1],
    [10, 10],
    [11, 20],
    [0, 1],
    [3400, 5000],
    [150_001, 200_000],
    [1000, 1000],
  ])("largest day %i gives the top %i", (largest, top) => {
    expect(scaleTop(largest)).toBe(top);
  });

  it("draws a small day at least 2 px", () => {
    expect(barHeight(1, 10_000)).toBe(2);
  });

  it.each([
    [9999, "9\u00a0999"],
    [12_345, "12,3\u00a0тыс."],
    [0, "0"],
  ])("%i tokens read %j", (n, text) => {
    expect(formatCount(n).replace(/ /g, "\u00a0")).toBe(text);
  });

  it("counts the days in UTC: at 01:00 on 2 June in UTC+10 the last bar is 1 June", () => {
    expect(lastDays(3, new Date("2026-06-02T01:00:00+10:00"))).toEqual(["2026-05-30", "2026-05-31", "2026-06-01"]);
  });
});

describe("schedules", () => {
  it.each([
    [{ kind: "hourly", minute: 5 }, "Каждый час в 05 мин"],
    [{ kind: "daily", time: "09:00" }, "Каждый день в 09:00"],
    [{ kind: "weekdays", time: "08:15" }, "По будням в 08:15"],
    [{ kind: "weekly", weekday: 1, time: "07:30" }, "Пн в 07:30"],
    [{ kind: "weekly", weekday: 9, time: "07:30" }, "? в 07:30"],
    [{ kind: "monthly", day: 15, time: "10:00" }, "Каждый месяц 15-го в 10:00"],
    [{ kind: "monthly", time: "09:00" }, "В последний день месяца в 09:00"],
    [{ kind: "once", at: "2026-06-01T10:00" }, "Один раз: 2026-06-01 10:00"],
  ])("%j reads %j", (s, text) => {
    expect(scheduleText(s as Schedule)).toBe(text);
  });

  it.each([
    ["monthly", { kind: "monthly", day: 1, time: "07:30" }],
    ["hourly", { kind: "hourly", minute: 0 }],
    ["daily", { kind: "daily", time: "07:30" }],
    ["once", { kind: "once", at: "" }],
  ] as const)("weekly 07:30 → %s", (kind, expected) => {
    expect(changeKind({ kind: "weekly", weekday: 3, time: "07:30" }, kind)).toEqual(expected);
  });

  it("weekly chosen on a Sunday is day 7, on a Monday day 1; from hourly the time is 09:00", () => {
    expect(changeKind({ kind: "hourly", minute: 5 }, "weekly", new Date(2026, 4, 31, 12))).toEqual({ kind: "weekly", weekday: 7, time: "09:00" });
    expect(changeKind({ kind: "daily", time: "06:00" }, "weekly", new Date(2026, 5, 1, 12))).toEqual({ kind: "weekly", weekday: 1, time: "06:00" });
  });

  it.each([
    [{ title: "Отчёт", prompt: "п", model: "kavra:q", schedule: { kind: "once", at: "" } }, true],
    [{ title: "Отчёт", prompt: "п", model: "kavra:q", schedule: { kind: "once", at: "2026-06-02T10:00" } }, false],
    [{ title: "  ", prompt: "п", model: "kavra:q", schedule: { kind: "daily", time: "09:00" } }, true],
    [{ title: "Отчёт", prompt: " ", model: "kavra:q", schedule: { kind: "daily", time: "09:00" } }, true],
    [{ title: "Отчёт", prompt: "п", model: "", schedule: { kind: "daily", time: "09:00" } }, true],
  ])("save blocked for %j: %s", (draft, blocked) => {
    expect(saveBlocked(draft as never)).toBe(blocked);
  });

  it.each([
    ["", "запусков", null],
    ["21", "запуска", 21],
    ["5", "запусков", 5],
    ["1", "запуска", 1],
    ["11", "запусков", 11],
  ])("limit %j: %s, sent as %j", (text, word, sent) => {
    expect(runsWord(text)).toBe(word);
    expect(maxRunsOf(text)).toBe(sent);
  });

  it.each([
    ["p1:m", { providerId: "p1", model: "m" }],
    ["qwen", { providerId: "kavra", model: "qwen" }],
    ["p1:org/model:free", { providerId: "p1", model: "org/model:free" }],
  ])("model %j", (key, expected) => {
    expect(splitModelKey(key)).toEqual(expected);
  });

  it.each([
    [{ code: "123456", linked: false }, 2000],
    [{ code: "", linked: true }, 15000],
    [{ code: "123456", linked: true }, 15000],
    [undefined, 15000],
  ])("Telegram status %j is read every %i ms", (s, ms) => {
    expect(telegramInterval(s)).toBe(ms);
  });
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});
async function choose(select: HTMLSelectElement, value: string) {
  await act(async () => {
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await settle();
}
async function open(section: string, scenario: Record<string, unknown> = {}) {
  const f = await fresh();
  const { namedScenarios, scenarioHooks } = await import("../../src/bridge/mock/scenarios");
  f.mock.setScenario({
    ...namedScenarios(["usage", "automations", "telegram"]),
    settings_get: { value: {} },
    settings_set: { value: null },
    auth_status: { value: { signedIn: false, user: null, offline: false } },
    providers_list: { value: [{ id: "p1", name: "Локальный", format: "openai", baseUrl: "http://127.0.0.1:1/v1", enabled: true, hasKey: false, models: [{ id: "m" }] }] },
    ...scenario,
  } as never);
  await f.settings.loadSettings();
  await f.auth.initAuth();
  const { SettingsDialog } = await import("../../src/settings/dialog");
  const { Toaster } = await import("../../src/ui/toast");
  root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () =>
    root!.render(
      createElement(
        QueryClientProvider,
        { client: f.query.queryClient },
        createElement(SettingsDialog, { request: { section, adding: false }, onClose: () => {} }),
        createElement(Toaster),
      ),
    ),
  );
  await settle();
  const calls = (cmd: string) => f.mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, any>);
  return { ...f, calls, hooks: scenarioHooks };
}

describe("usage section", () => {
  it("30 days: four cards, cost for one model and «—» for the other", async () => {
    const s = await open("usage");
    expect(s.calls("local_usage")).toEqual([{ days: 30 }]);
    expect(all(".usage-card").map((c) => c.firstElementChild?.textContent)).toEqual(["Ответов", "Отправлено", "Получено", "Стоимость"]);
    expect(all(".usage-models tbody tr").map((r) => r.lastElementChild?.textContent)).toEqual(["12,50 ₽", "—"]);
    expect(all(".usage-models tbody tr")[0].children[2].textContent?.replace(/\s/g, " ")).toBe("12,3 тыс.");
    expect(all(".usage-bar")).toHaveLength(30);
  });

  it("7 days without cost: three cards and no cost column; 90 days: only the empty text", async () => {
    await open("usage");
    await click(byText("button", "7 дней"));
    expect(all(".usage-card")).toHaveLength(3);
    expect(all(".usage-models th").map((t) => t.textContent)).not.toContain("Стоимость");
    await click(byText("button", "90 дней"));
    expect(q(".usage-empty")?.textContent).toBe("За этот период ответов нет.");
    expect(q(".usage-card")).toBeNull();
    expect(q(".usage-chart")).toBeNull();
  });

  it("shows a failure in place", async () => {
    await open("usage", { local_usage: { error: "не удалось прочитать чаты" } });
    expect(q(".place-error")?.textContent).toBe("не удалось прочитать чаты");
  });
});

describe("automations section", () => {
  it("rows: schedule in words, limit chip, next run and the last run's error", async () => {
    await open("automations");
    const row = q('.automation-row[data-task="a1"]')!;
    expect(row.textContent).toContain("Пн в 07:30");
    expect(q(".limit-chip", row)?.textContent).toBe("до 21 запусков");
    expect(q(".automation-next", row)?.textContent).toMatch(/^Следующий: .+ · Последний: Ошибка — модель не ответила$/);
    const off = q('.automation-row[data-task="a2"]')!;
    expect(q(".automation-next", off)?.textContent).toBe("По расписанию выключено");
    expect(q(".limit-chip", off)).toBeNull();
  });

  it("«Запустить сейчас» creates the chat and then waits while the run goes", async () => {
    const s = await open("automations");
    const row = () => q('.automation-row[data-task="a1"]')!;
    await click(byText("button", "Запустить сейчас", row()));
    expect(s.calls("automation_run_now")).toEqual([{ id: "a1" }]);
    expect(q('[role="status"]')?.textContent).toBe("Создан чат «⏰ Отчёт»");
    expect((byText("button", "Запустить сейчас", row()) as HTMLButtonElement).disabled).toBe(true);
  });

  it("clearing the limit saves maxRuns null and the chip goes", async () => {
    // Signed in, so that the task's service model can run and the task can be saved.
    const { catalogueScenario } = await import("../../src/bridge/mock/scenarios/catalogue");
    const s = await open("automations", { auth_status: catalogueScenario.auth_status, api: catalogueScenario.api });
    await click(byText("button", "Изменить", q('.automation-row[data-task="a1"]')!));
    const editor = q('[role="dialog"][aria-label="Автоматизация"]')!;
    expect(q(".runs-word", editor)?.textContent).toBe("запуска");
    await type(q('[aria-label="Предел запусков"]', editor), "");
    expect(q(".runs-word", editor)?.textContent).toBe("запусков");
    await click(byText("button", "Сохранить", editor));
    const task = s.calls("automation_save")[0].task;
    expect(task).toMatchObject({ id: "a1", maxRuns: null, providerId: "kavra", model: "qwen3.8-max", runCount: 2 });
    expect(task.runs).toHaveLength(2);
    expect(q('.automation-row[data-task="a1"] .limit-chip')).toBeNull();
  });

  it("a new one-time task cannot be saved without its date; a gone model stays as its raw key", async () => {
    const s = await open("automations");
    await click(byText("button", "Добавить"));
    const editor = q('[role="dialog"][aria-label="Автоматизация"]')!;
    expect(q(".provider-editor-title")).toBeNull();
    const create = () => byText("button", "Создать", editor) as HTMLButtonElement;
    expect(create().disabled).toBe(true);
    await type(q('[aria-label="Название"]', editor), "Сводка");
    await act(async () => {
      const prompt = q('[aria-label="Задание агенту"]', editor) as HTMLTextAreaElement;
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(prompt, "Сделай сводку");
      prompt.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await settle();
    await choose(q('select[aria-label="Модель"]', editor) as HTMLSelectElement, "p1:m");
    expect(create().disabled).toBe(false);
    const kind = q('[aria-label="Повтор"]', editor) as HTMLSelectElement;
    await act(async () => {
      kind.value = "once";
      kind.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(create().disabled).toBe(true);
    await type(q('[aria-label="Дата и время"]', editor), "2026-06-02T10:00");
    expect(q(".schedule-words", editor)?.textContent).toBe("По местному времени компьютера. Один раз: 2026-06-02 10:00.");
    await click(create());
    expect(s.calls("automation_save")[0].task).toMatchObject({
      id: "",
      title: "Сводка",
      providerId: "p1",
      model: "m",
      mode: "default",
      enabled: true,
      schedule: { kind: "once", at: "2026-06-02T10:00" },
      maxRuns: null,
      runs: [],
      nextRun: null,
      runCount: 0,
    });
    await click(byText("button", "Изменить", q('.automation-row[data-task="a2"]')!));
    const model = q('[role="dialog"] select[aria-label="Модель"]') as HTMLSelectElement;
    expect(model.value).toBe("p1:gone-model");
    expect(model.selectedOptions[0].textContent).toBe("p1:gone-model (сейчас недоступна)");
  });

  it("a model the user cannot use blocks creating and saving, and says why beside the button", async () => {
    const s = await open("automations");
    await click(byText("button", "Добавить"));
    const editor = q('[role="dialog"][aria-label="Автоматизация"]')!;
    await type(q('[aria-label="Название"]', editor), "Сводка");
    await type(q('[aria-label="Задание агенту"]', editor), "Сделай сводку");
    // Signed out, the service's default model cannot run.
    const model = q('select[aria-label="Модель"]', editor) as HTMLSelectElement;
    expect(model.selectedOptions[0].textContent).toBe("kavra:qwen3.8-max (сейчас недоступна)");
    const create = () => byText("button", "Создать", editor) as HTMLButtonElement;
    expect(create().disabled).toBe(true);
    expect(q(".save-reason", editor)?.textContent).toBe("Модель недоступна — выберите другую");

    await choose(model, "p1:m");
    expect(create().disabled).toBe(false);
    expect(q(".save-reason", editor)).toBeNull();
    await click(create());
    expect(s.calls("automation_save")[0].task).toMatchObject({ title: "Сводка", providerId: "p1", model: "m" });

    await click(byText("button", "Изменить", q('.automation-row[data-task="a2"]')!));
    const again = q('[role="dialog"][aria-label="Автоматизация"]')!;
    expect((byText("button", "Сохранить", again) as HTMLButtonElement).disabled).toBe(true);
    expect(q(".save-reason", again)?.textContent).toBe("Модель недоступна — выберите другую");
  });

  it("the time field reads typed digits as hours and minutes and refuses a time of day that does not exist", async () => {
    const { catalogueScenario } = await import("../../src/bridge/mock/scenarios/catalogue");
    const s = await open("automations", { auth_status: catalogueScenario.auth_status, api: catalogueScenario.api });
    await click(byText("button", "Изменить", q('.automation-row[data-task="a1"]')!));
    const editor = q('[role="dialog"][aria-label="Автоматизация"]')!;
    const field = q('[aria-label="Время"]', editor) as HTMLInputElement;
    const save = () => byText("button", "Сохранить", editor) as HTMLButtonElement;
    // Each row: what is typed, then the time the schedule holds (the last good one after a refusal).
    const rows: [string, string, boolean][] = [
      ["1830", "18:30", true],
      ["930", "09:30", true],
      ["7", "07:00", true],
      ["2460", "07:00", false],
      ["1875", "07:00", false],
      ["12:5", "07:00", false],
      ["abc", "07:00", false],
      ["23:59", "23:59", true],
      ["6.05", "06:05", true],
      ["0015", "00:15", true],
    ];
    for (const [typed, time, accepted] of rows) {
      await type(field, typed);
      expect(q(".schedule-words", editor)?.textContent, typed).toBe(`По местному времени компьютера. Пн в ${time}.`);
      expect(save().disabled, typed).toBe(!accepted);
      expect(q(".time-error", editor)?.textContent ?? null, typed).toBe(accepted ? null : "Время от 00:00 до 23:59, например 18:30");
    }
    await act(async () => void field.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(field.value).toBe("00:15");
    await click(save());
    expect(s.calls("automation_save")[0].task.schedule).toEqual({ kind: "weekly", weekday: 1, time: "00:15" });
  });

  it("the row switch keeps one name through a toggle, so its tooltip never says the opposite of what a click does", async () => {
    const s = await open("automations");
    const sw = () => q('.automation-row[data-task="a1"] [role="switch"]')!;
    const named = () => [sw().getAttribute("aria-label"), sw().getAttribute("title")];
    const before = named();
    await click(sw());
    expect(s.calls("automation_toggle")).toEqual([{ id: "a1", enabled: false }]);
    expect(sw().getAttribute("aria-checked")).toBe("false");
    expect(named()).toEqual(before);
    expect(before).toEqual(["По расписанию: «Отчёт»", "По расписанию: «Отчёт»"]);
  });

  it("deletes after its own question", async () => {
    const s = await open("automations");
    await click(q('.automation-row[data-task="a2"] [aria-label="Удалить"]'));
    expect(all('[role="dialog"]').at(-1)?.textContent).toContain("Задача «Напоминание» и её расписание будут удалены. Уже созданные чаты останутся.");
    await click(byText("button", "Удалить", all('[role="dialog"]').at(-1)!));
    expect(s.calls("automation_delete")).toEqual([{ id: "a2" }]);
    expect(q('.automation-row[data-task="a2"]')).toBeNull();
  });

  it("shows a failing list in place", async () => {
    await open("automations", { automations_list: { error: "файл повреждён" } });
    expect(q(".place-error")?.textContent).toBe("Не удалось загрузить: файл повреждён");
  });

  it("history: statuses, durations and the chat opened in the main window", async () => {
    const s = await open("automations");
    await click(byText("button", "История 2"));
    const rows = all(".history-row");
    expect(rows[0].textContent).toContain("Ошибка");
    expect(rows[0].textContent).toContain("1,5 с");
    expect(rows[1].textContent).toContain("64 с");
    await click(byText("button", "Открыть чат", rows[0]));
    expect(s.calls("open_in_main")).toEqual([{ path: "/c/c1" }]);
  });
});

describe("Telegram section", () => {
  it("a token trimmed, a link code, the owner's message read at once, and removal", async () => {
    const s = await open("telegram");
    await type(q('[aria-label="Токен бота"]'), "  bad token ");
    await click(byText("button", "Проверить и сохранить"));
    expect(q('[role="alert"]')?.textContent).toBe("это не похоже на токен бота: он выглядит как 123456789:AAH…");
    expect((q('[aria-label="Токен бота"]') as HTMLInputElement).value).toBe("  bad token ");
    await type(q('[aria-label="Токен бота"]'), "  123:abc  ");
    await click(byText("button", "Проверить и сохранить"));
    expect(s.calls("telegram_set_token").at(-1)).toEqual({ token: "123:abc" });
    expect(q('[data-setting-title="@kavra_test_bot"]')).not.toBeNull();
    await click(byText("button", "Привязать аккаунт Telegram"));
    expect(q(".telegram-code")?.textContent).toContain("482913");
    const reads = s.calls("telegram_status").length;
    await act(async () => s.hooks.telegram.ownerWrites());
    await settle();
    expect(s.calls("telegram_status").length).toBe(reads + 1);
    expect(q('[data-setting-title="Связан с @anna"]')).not.toBeNull();
    expect(q('[data-setting-title="Принимать задания"]')).not.toBeNull();
    // Empty mode and detail show as their defaults.
    expect(byText("button", "Спрашивать")?.getAttribute("aria-pressed")).toBe("true");
    expect(byText("button", "Итог")?.getAttribute("aria-pressed")).toBe("true");
    await click(byText("button", "С шагами"));
    expect(s.calls("telegram_update")).toEqual([{ patch: { detail: "steps" } }]);

    await click(byText("button", "Убрать"));
    await answerConfirm(true, "Убрать бота? Привязка тоже сбросится.");
    expect(s.calls("telegram_set_token").at(-1)).toEqual({ token: null });
    expect(q('[data-setting-title="Привязка"]')).toBeNull();
    expect(q('[data-setting-title="Работа"]')).toBeNull();
    expect(q('[aria-label="Токен бота"]')).not.toBeNull();
  });
});
