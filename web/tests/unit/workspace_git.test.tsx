import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import type { Scenario } from "../../src/bridge/mock/mock_bridge";

// The Git tab over the mock repository: push without an upstream, commits, the model's message,
// failing actions, diffs and the history note.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.replaceChildren();
  vi.restoreAllMocks();
});

const ROOT = "/home/user/proj";

async function mount({ scenario = {} as Scenario, settings = {} as Record<string, unknown>, setup = (_h: unknown) => {} } = {}) {
  const f = await fresh();
  const scenarios = await import("../../src/bridge/mock/scenarios");
  scenarios.scenarioHooks.git.reset();
  setup(scenarios.scenarioHooks.git);
  f.mock.setScenario({ settings_get: { value: settings }, ...scenarios.namedScenarios(["git"]), ...scenario });
  await f.settings.loadSettings();
  const { GitTab } = await import("../../src/workspace/git_tab");
  const toasts = await import("../../src/ui/toast");
  const host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
  await act(async () => {
    root!.render(createElement(QueryClientProvider, { client: f.query.queryClient }, createElement(GitTab, { root: ROOT })));
  });
  const settle = async () => {
    for (let i = 0; i < 6; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
    await act(async () => f.mock.settled());
  };
  await settle();
  const calls = (cmd: string) => f.mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, unknown>);
  const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text || b.getAttribute("aria-label") === text) as HTMLButtonElement | undefined;
  const click = async (el: Element | undefined) => {
    expect(el).toBeTruthy();
    await act(async () => (el as HTMLElement).click());
    await settle();
  };
  const type = async (el: HTMLTextAreaElement, value: string) => {
    const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    await act(async () => {
      set.call(el, value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const texts = () => toasts.getToasts().map((t) => [t.text, t.kind]);
  const body = () => document.body.textContent ?? "";
  return { ...f, settle, calls, button, click, type, texts, body };
}

const commitBox = () => document.querySelector('textarea[aria-label="Сообщение коммита"]') as HTMLTextAreaElement;

describe("git tab", () => {
  it("a branch never pushed shows Отправить even with nothing ahead, and pushes", async () => {
    const g = await mount({ setup: (h) => (h as { noUpstream: () => void }).noUpstream() });
    expect(g.body()).not.toContain("Коммитов не отправлено");
    await g.click(g.button("Отправить"));
    expect(g.calls("git_push")).toEqual([{ repo: ROOT }]);
    expect(g.texts()).toContainEqual(["Отправлено", "info"]);
  });

  it("with nothing staged the commit takes every change and says so in the placeholder", async () => {
    const g = await mount();
    expect(commitBox().placeholder).toBe("Сообщение коммита (войдут все изменения)");
    expect(g.button("Коммит")!.disabled).toBe(true);
    await g.type(commitBox(), "Правка");
    const before = g.calls("git_status").length;
    await g.click(g.button("Коммит"));
    expect(g.calls("git_commit")).toEqual([{ repo: ROOT, message: "Правка", all: true }]);
    expect(g.texts().some(([t]) => /^Коммит [0-9a-f]{7} сделан$/.test(String(t)))).toBe(true);
    expect(g.calls("git_status").length).toBeGreaterThan(before);
    expect(g.body()).toContain("Изменений нет — всё закоммичено.");
  });

  it.each([
    ["", { providerId: "kavra", model: "qwen3.8-max" }],
    ["p1:gpt:mini", { providerId: "p1", model: "gpt:mini" }],
  ])("the model message for setting %j", async (model, want) => {
    const g = await mount({ settings: { model } });
    await g.click(g.button("Сообщение от модели"));
    expect(g.calls("git_message")).toEqual([{ repo: ROOT, ...want }]);
    expect(commitBox().value).toBe("Панель проекта: вкладки изменений, git и файлов");
  });

  it("a failing action toasts its text and still refetches status and open diffs", async () => {
    const g = await mount({ setup: (h) => (h as { failNext: (c: string, t: string) => void }).failNext("git_files", "индекс занят") });
    await g.click(document.querySelector('.git-file[data-path="a.txt"] button[aria-expanded]') ?? undefined);
    expect(g.calls("git_diff")).toEqual([{ repo: ROOT, path: "a.txt", staged: false, untracked: false }]);
    const status = g.calls("git_status").length;
    await g.click(g.button("Подготовить всё"));
    expect(g.texts()).toContainEqual(["индекс занят", "error"]);
    expect(g.calls("git_status").length).toBeGreaterThan(status);
    expect(g.calls("git_diff").length).toBe(2);
    expect(g.button("Коммит")).toBeTruthy();
  });

  it("a blank diff and an unknown status letter", async () => {
    const g = await mount({
      scenario: {
        git_status: { value: { repo: ROOT, branch: "main", upstream: "origin/main", ahead: 0, behind: 2, staged: [], changed: [{ path: "bin/x", index: " ", work: "T" }], conflicted: [] } },
        git_diff: { value: "  \n" },
      },
    });
    const badge = document.querySelector(".git-badge") as HTMLElement;
    expect([badge.textContent, badge.title]).toEqual(["T", ""]);
    expect(g.button("Отправить")).toBeUndefined();
    expect(document.querySelector('[title="Коммитов есть на сервере"]')?.textContent).toBe("2");
    await g.click(document.querySelector(".git-file button[aria-expanded]") ?? undefined);
    expect(g.body()).toContain("Двоичный файл или без изменений текста");
    expect(g.calls("git_diff")[0].untracked).toBe(false);
  });

  it.each([
    [150, true],
    [149, false],
  ])("a history of %d commits shows the note: %s", async (n, note) => {
    const log = Array.from({ length: n }, (_, i) => ({ hash: `h${i}`, parents: i + 1 < n ? [`h${i + 1}`] : [], author: "A", time: 1_780_000_000 - i, refs: [], head: i === 0, subject: `c${i}` }));
    const g = await mount({ scenario: { git_log: { value: log } } });
    await g.click([...document.querySelectorAll("[role=tab]")].find((t) => t.textContent === "История"));
    expect(g.calls("git_log")).toEqual([{ repo: ROOT, limit: 150 }]);
    expect(document.querySelectorAll(".git-commit").length).toBe(n);
    expect(g.body().includes("Показаны последние 150 коммитов.")).toBe(note);
  });

  it("branches: the current one does nothing, another switches, a new name is created with Enter", async () => {
    const g = await mount();
    const field = () => document.querySelector('input[aria-label="Найти или создать ветку"]') as HTMLInputElement;
    const rows = () => [...document.querySelectorAll(".branch-row")] as HTMLButtonElement[];
    await g.click(document.querySelector(".branch-button") ?? undefined);
    expect(rows().map((r) => r.textContent)).toEqual(["feature/chat-view", "main"]);
    await g.click(rows()[0]);
    expect(g.calls("git_switch")).toEqual([]);
    await g.click(rows()[1]);
    expect(g.calls("git_switch")).toEqual([{ repo: ROOT, name: "main", create: false }]);
    expect(g.texts()).toContainEqual(["Ветка main", "info"]);
    expect(field()).toBeNull();

    await g.click(document.querySelector(".branch-button") ?? undefined);
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    await act(async () => {
      set.call(field(), " MA ");
      field().dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(rows().map((r) => r.textContent)).toEqual(["main"]);
    expect(document.querySelector(".branch-create")?.textContent).toBe(" Создать ветку «MA»");
    await act(async () => {
      field().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    await g.settle();
    expect(g.calls("git_switch")[1]).toEqual({ repo: ROOT, name: "MA", create: true });
    expect(g.texts()).toContainEqual(["Создана ветка MA", "info"]);
    expect(document.querySelector(".branch-button")?.textContent).toContain("MA");
  });

  it("a folder outside git says so and nothing else", async () => {
    const g = await mount({ scenario: { git_status: { value: { repo: null, branch: null, upstream: null, ahead: 0, behind: 0, staged: [], changed: [], conflicted: [] } } } });
    expect(g.body()).toBe("Папка проекта не в git-репозитории.");
  });
});
