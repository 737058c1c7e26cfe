import { afterEach, describe, expect, it } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";

// The settings dialog in jsdom over the mock bridge: the frame, the search, and the general,
// appearance, agent and about sections with what each control sends.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

async function settle() {
  for (let i = 0; i < 8; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

const q = (sel: string) => document.querySelector<HTMLElement>(sel);
const all = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];
const byText = (sel: string, text: string) => all(sel).find((e) => e.textContent === text) ?? null;
const click = async (el: Element | null) => {
  expect(el, "element to click").not.toBeNull();
  await act(async () => void (el as HTMLElement).click());
  await settle();
};
const sw = (label: string) => q(`[role="switch"][aria-label="${label}"]`);
const rowOf = (title: string) => q(`[data-setting-title="${title}"]`)?.closest(".setting-row") as HTMLElement | null;

const STORED_26 = {
  theme: "light", model: "", toggles: { webSearch: true, thinking: true, mode: "acceptEdits" }, sidebar: true, sidebarView: "projects",
  memory: true, shortcut: true, favorites: [], showReasoning: true, groupExplore: true, groupCommands: true, notifications: true,
  interaction: "queue", zoom: 1, codeFontSize: 13, codeWrap: false, codeLineNumbers: true, keybindings: {}, groups: [],
  keepAwake: false, notificationSound: true, autoArchiveDays: 0, computerUse: false, subagentModel: "", contextMode: "model",
  trayHintShown: true,
};

async function open(section = "general", scenario: Record<string, unknown> = {}, stored: Record<string, unknown> = STORED_26, adding = false) {
  const f = await fresh();
  f.mock.setScenario({
    settings_get: { value: stored },
    settings_set: { value: null },
    auth_status: { value: { signedIn: false, user: null, offline: false } },
    providers_list: { value: [] },
    app_info: { value: { version: "0.1.39", platform: "linux", site: "https://kavra.example", shortcut: true, shortcutLabel: "Alt+Space", autostart: false } },
    set_shortcut: { value: null },
    set_autostart: { value: null },
    computer_status: { value: { supported: true, permissions: { input: true, screen: true } } },
    check_updates: { value: null },
    open_site: { value: null },
    update_status: { value: null },
    agent_runs: { value: [] },
    ...scenario,
  } as never);
  await f.settings.loadSettings();
  await f.auth.initAuth();
  const { SettingsDialog } = await import("../../src/settings/dialog");
  const { Toaster } = await import("../../src/ui/toast");
  const closed: number[] = [];
  root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () =>
    root!.render(
      createElement(
        QueryClientProvider,
        { client: f.query.queryClient },
        createElement(SettingsDialog, { request: { section, adding }, onClose: () => closed.push(1) }),
        createElement(Toaster),
      ),
    ),
  );
  await settle();
  const patches = () => f.mock.calls.filter((c) => c.cmd === "settings_set").map((c) => (c.args as { patch: Record<string, unknown> }).patch);
  const cmds = () => f.mock.calls.map((c) => c.cmd);
  return { ...f, closed, patches, cmds };
}

async function type(input: HTMLInputElement, text: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await settle();
}

describe("settings dialog frame", () => {
  it("draws sixteen sections under their group headings and marks the current one", async () => {
    await open("appearance");
    expect(all(".settings-sections [data-section]")).toHaveLength(16);
    expect(all(".settings-sections .label-caps").map((e) => e.textContent)).toEqual(["Основное", "Возможности", "Данные"]);
    expect(q('[aria-current="page"]')?.dataset.section).toBe("appearance");
    expect(q(".settings-heading")?.textContent).toBe("Внешний вид");
    await click(q('[data-section="about"]'));
    expect(q(".settings-heading")?.textContent).toBe("О приложении");
  });

  it("searches, picks the first hit with Enter, and Escape clears the text before it closes", async () => {
    const d = await open();
    const field = q('input[aria-label="Найти настройку"]') as HTMLInputElement;
    await type(field, "тёмная");
    expect(all(".settings-hit span:first-child").map((e) => e.textContent)).toEqual(["Тема"]);
    await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    await settle();
    expect(q(".settings-heading")?.textContent).toBe("Внешний вид");
    await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    await settle();
    expect(field.value).toBe("");
    expect(d.closed).toEqual([]);
    await type(field, "ъъъ");
    expect(q(".settings-nav")?.textContent).toContain("Ничего не нашлось");
    await click(q('[aria-label="Очистить поиск"]'));
    await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(d.closed).toEqual([1]);
  });

  it("leaves Escape to a provider editor opened from it and to whatever handled it first", async () => {
    const d = await open("models", {}, STORED_26, true);
    const escape = (cancelled = false) => {
      const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
      if (cancelled) e.preventDefault();
      return act(async () => void (document.activeElement ?? document.body).dispatchEvent(e));
    };
    expect(q('[role="dialog"][aria-label="Провайдер"]')?.contains(document.activeElement)).toBe(true);
    await escape();
    await settle();
    expect(q('[role="dialog"][aria-label="Провайдер"]')).toBeNull();
    expect(d.closed).toEqual([]);
    await escape(true);
    expect(d.closed).toEqual([]);
    await escape();
    expect(d.closed).toEqual([1]);
  });
});

describe("general, appearance and agent controls", () => {
  it.each([
    ["general", { showReasoning: false }, () => sw("Рассуждения")],
    ["general", { groupExplore: false }, () => sw("Группировать чтения")],
    ["general", { groupCommands: false }, () => sw("Группировать команды")],
    ["general", { interaction: "steer" }, () => byText("button", "Дополнить ответ")],
    ["general", { keepAwake: true }, () => sw("Не засыпать")],
    ["general", { notificationSound: false }, () => sw("Звук уведомлений")],
    ["appearance", { theme: "dark" }, () => byText("button", "Тёмная")],
    ["appearance", { codeLineNumbers: false }, () => sw("Номера строк")],
    ["appearance", { codeFontSize: 14 }, () => q('[aria-label="Размер шрифта кода"] [aria-label="Больше"]')],
    ["appearance", { codeWrap: true }, () => sw("Перенос строк")],
    ["agent", { toggles: { mode: "plan" } }, () => byText("button", "План")],
    ["agent", { contextMode: "economy" }, () => byText("button", "До 128 тыс.")],
    ["agent", { computerUse: true }, () => sw("Управление компьютером")],
  ])("%s: one patch holding only its key %j", async (section, patch, control) => {
    const d = await open(section);
    await click(control());
    expect(d.patches()).toEqual([patch]);
  });

  it("keeps the other toggles when the default mode changes", async () => {
    const d = await open("agent");
    await click(byText("button", "Без вопросов"));
    expect(d.settings.getSettings().toggles).toMatchObject({ webSearch: true, thinking: true, mode: "bypass" });
  });

  it("sends the archive period from its drop-down", async () => {
    const d = await open("general");
    const select = q('[role="combobox"][aria-label="Убирать старые чаты в архив"]');
    await click(select);
    await click(byText('[role="listbox"] [role="option"]', "Через 2 недели"));
    expect(d.patches()).toEqual([{ autoArchiveDays: 14 }]);
    expect(q('[role="listbox"]')).toBeNull();
  });

  it("never shows, finds or patches the desktop shell's own flag", async () => {
    const d = await open("general");
    const { searchSettings } = await import("../../src/settings/search");
    expect(searchSettings("tray")).toEqual([]);
    for (const [section, controls] of [
      ["general", ["Рассуждения", "Группировать чтения", "Группировать команды", "Уведомления", "Не засыпать"]],
      ["appearance", ["Номера строк", "Перенос строк"]],
      ["agent", ["Управление компьютером"]],
    ] as const) {
      await click(q(`[data-section="${section}"]`));
      for (const label of controls) await click(sw(label));
    }
    await click(q('[data-section="appearance"]'));
    await click(q('[aria-label="Больше"]'));
    await click(byText("button", "Тёмная"));
    expect(d.patches().length).toBeGreaterThan(8);
    for (const p of d.patches()) expect(Object.keys(p)).not.toContain("trayHintShown");
    expect(document.body.textContent).not.toMatch(/tray/i);
  });

  it("hides the sound row while notifications are off and brings its old value back", async () => {
    await open("general", {}, { ...STORED_26, notificationSound: false });
    expect(sw("Звук уведомлений")?.getAttribute("aria-checked")).toBe("false");
    await click(sw("Уведомления"));
    expect(sw("Звук уведомлений")).toBeNull();
    await click(sw("Уведомления"));
    expect(sw("Звук уведомлений")?.getAttribute("aria-checked")).toBe("false");
  });

  it.each([
    [0.7, "Больше", { zoom: 0.8 }, "80%"],
    [1.5, "Больше", { zoom: 1.6 }, "160%"],
    [0.8, "Меньше", { zoom: 0.7 }, "70%"],
  ])("zoom %s and «%s» sends %j", async (zoom, button, patch, shown) => {
    const d = await open("appearance", {}, { ...STORED_26, zoom });
    const stepper = q('[aria-label="Масштаб"]')!;
    await click(stepper.querySelector(`[aria-label="${button}"]`));
    expect(d.patches()).toEqual([patch]);
    expect(stepper.querySelector(".stepper-value")?.textContent).toBe(shown);
  });

  it("disables «Больше» at 1.6 and «Меньше» at 0.7", async () => {
    await open("appearance", {}, { ...STORED_26, zoom: 1.6, codeFontSize: 11 });
    expect((q('[aria-label="Масштаб"] [aria-label="Больше"]') as HTMLButtonElement).disabled).toBe(true);
    expect((q('[aria-label="Размер шрифта кода"] [aria-label="Меньше"]') as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows a stored sub-agent model the catalogue lost as «Как у чата» in red and keeps it", async () => {
    const d = await open("agent", {
      providers_list: { value: [{ id: "p1", name: "Локальный", format: "openai", baseUrl: "http://127.0.0.1:1/v1", enabled: true, hasKey: false, models: [{ id: "m1" }] }] },
    }, { ...STORED_26, subagentModel: "gone:model" });
    const select = q('[role="combobox"][aria-label="Модель субагентов"]')!;
    expect(select.textContent).toBe("Как у чата");
    const hint = rowOf("Модель субагентов")!.querySelector(".setting-hint")!;
    expect(hint.textContent).toBe("Выбранной модели больше нет — субагенты работают на модели чата.");
    expect(hint.className).toContain("text-del-ink");
    expect(d.settings.getSettings().subagentModel).toBe("gone:model");
    expect(d.patches()).toEqual([]);
    await click(select);
    expect(all('[role="listbox"] .select-group').map((g) => g.textContent)).toEqual(["Локальный"]);
    expect(q('[role="listbox"] [aria-selected="true"]')?.textContent).toBe("Как у чата");
  });

  it("sends the chosen sub-agent model alone", async () => {
    const d = await open("agent", {
      providers_list: { value: [{ id: "p1", name: "Локальный", format: "openai", baseUrl: "http://127.0.0.1:1/v1", enabled: true, hasKey: false, models: [{ id: "m1" }] }] },
    });
    await click(q('[role="combobox"][aria-label="Модель субагентов"]'));
    await click(byText('[role="listbox"] [role="option"]', "m1"));
    expect(d.patches()).toEqual([{ subagentModel: "p1:m1" }]);
    expect(rowOf("Модель субагентов")?.querySelector(".setting-hint")?.textContent).toBe("Своя модель — без рассуждений, чтобы отвечать быстрее.");
  });

  it("keeps «economy» across a reload", async () => {
    await open("agent", {}, { ...STORED_26, contextMode: "economy" });
    expect(byText("button", "До 128 тыс.")?.getAttribute("aria-pressed")).toBe("true");
  });

  it("switches computer use off and explains where it works when the session does not support it", async () => {
    const d = await open("agent", { computer_status: { value: { supported: false, permissions: { input: false, screen: false } } } }, { ...STORED_26, computerUse: true });
    expect(sw("Управление компьютером")?.getAttribute("aria-checked")).toBe("false");
    expect(rowOf("Разрешить агенту управлять компьютером")?.textContent).toContain("Работает в сеансе X11 (Xorg); в сеансе Wayland недоступно.");
    await click(sw("Управление компьютером"));
    expect(d.patches()).toEqual([]);
  });
});

describe("window switches and about", () => {
  it("calls set_shortcut and reads app_info again; a failure is a toast and the switch shows the program's state", async () => {
    const d = await open("general", { set_shortcut: { error: "нет доступа к X-серверу" } });
    expect(rowOf("Быстрый вопрос по Alt+Space")).not.toBeNull();
    const before = d.cmds().filter((c) => c === "app_info").length;
    await click(sw("Быстрый вопрос"));
    expect(d.mock.calls.find((c) => c.cmd === "set_shortcut")?.args).toEqual({ enabled: false });
    expect(d.cmds().filter((c) => c === "app_info").length).toBe(before + 1);
    expect(q('[role="alert"]')?.textContent).toBe("нет доступа к X-серверу");
    expect(sw("Быстрый вопрос")?.getAttribute("aria-checked")).toBe("true");
    await click(sw("Автозапуск"));
    expect(d.mock.calls.find((c) => c.cmd === "set_autostart")?.args).toEqual({ enabled: true });
  });

  it("shows why the quick-question keys are off and takes other keys pressed in the window", async () => {
    const problem = "Alt+Space занята другой программой: сочетание уже перехвачено другим клиентом X11";
    const d = await open("general", {
      app_info: { value: { version: "0.1.39", platform: "linux", site: "https://kavra.example", shortcut: false, shortcutLabel: "Alt+Space", autostart: false, shortcutProblem: problem } },
    });
    const hint = rowOf("Быстрый вопрос по Alt+Space")?.querySelector(".setting-hint");
    expect(hint?.textContent).toBe(`Выключен: ${problem}`);
    expect(hint?.className).toContain("text-del-ink");

    await click(q('[aria-label="Изменить сочетание быстрого вопроса"]'));
    const press = async (init: KeyboardEventInit) => {
      await act(async () => {
        window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
      });
      await settle();
    };
    await press({ key: "k", code: "KeyK" });
    expect(rowOf("Сочетание для быстрого вопроса")?.querySelector(".setting-hint")?.textContent).toBe(
      "Нужен Ctrl, Alt или Super вместе с буквой, цифрой, F1–F24 или пробелом",
    );
    await press({ key: "Control", code: "ControlLeft", ctrlKey: true });
    await press({ key: "k", code: "KeyK", ctrlKey: true, altKey: true });
    expect(d.mock.calls.filter((c) => c.cmd === "set_shortcut").map((c) => c.args)).toEqual([{ enabled: true, keys: "Ctrl+Alt+K" }]);

    // The same reason greets the user when the main window's page starts.
    const { shortcutProblemNotice } = await import("../../src/settings/app_info");
    expect(shortcutProblemNotice({ shortcutProblem: problem })).toBe(
      `Быстрый вопрос выключен: ${problem}. Другое сочетание — в настройках, раздел «Общие»`,
    );
    expect(shortcutProblemNotice({ shortcutProblem: null })).toBeNull();
  });

  it.each([
    ["other keys", { shortcut: true, shortcutLabel: "Ctrl+Alt+K" }, "Ctrl+Alt+K", "Сочетание меняется в разделе «Общие»"],
    ["switched off", { shortcut: false, shortcutLabel: "Ctrl+Alt+K" }, "Выключено", "Включается в разделе «Общие»"],
    ["keys refused", { shortcut: false, shortcutLabel: "Alt+Space", shortcutProblem: "сочетание занято другой программой" }, "Выключено", "Выключен: сочетание занято другой программой"],
  ])("the shortcuts page shows the quick-question keys the program has: %s", async (_, info, keys, hint) => {
    await open("shortcuts", { app_info: { value: { version: "0.1.39", platform: "linux", site: "https://kavra.example", autostart: false, ...info } } });
    const row = rowOf("Быстрый вопрос поверх других окон");
    expect(row?.querySelector(".quick-keys")?.textContent).toBe(keys);
    expect(row?.querySelector(".setting-hint")?.textContent).toBe(hint);
    await click(row!.querySelector('[aria-label="Изменить в разделе «Общие»"]'));
    expect(q(".settings-heading")?.textContent).toBe("Общие");
  });

  it("keeps the dialog working when app_info fails", async () => {
    await open("general", { app_info: { error: "команда app_info пока недоступна" } });
    expect(rowOf("Быстрый вопрос по Alt+Space")).not.toBeNull();
    expect(sw("Быстрый вопрос")?.getAttribute("aria-checked")).toBe("false");
    await click(q('[data-section="about"]'));
    expect(q('[data-setting-title="«Кавра»"]')).not.toBeNull();
  });

  it.each([
    [{ value: null }, "Обновлений нет — у вас последняя версия 0.1.39", "status"],
    [{ error: "сайт не ответил вовремя" }, "Не удалось проверить обновления: сайт не ответил вовремя", "alert"],
  ])("checks for updates: %j", async (answer, text, role) => {
    await open("about", { check_updates: answer });
    await click(byText("button", "Проверить обновления"));
    expect(q(`[role="${role}"]`)?.textContent).toBe(text);
  });

  it("says that a build without the release key does not update itself", async () => {
    const d = await open("about", { update_status: { value: { state: "off" } } });
    expect(byText("button", "Проверить обновления")).toBeNull();
    expect(q(".about-no-update")?.textContent).toBe("Эта сборка не обновляется сама");
    expect(d.cmds()).not.toContain("check_updates");
    expect(q(".update-card")).toBeNull();
  });

  it("«Написать» opens the support page of the site", async () => {
    const d = await open("about");
    await click(byText("button", "Написать"));
    expect(d.mock.calls.find((c) => c.cmd === "open_site")?.args).toEqual({ path: "/support" });
  });
});
