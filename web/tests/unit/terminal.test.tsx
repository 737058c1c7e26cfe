import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import type { Scenario } from "../../src/bridge/mock/mock_bridge";
import type { Screen, ScreenTheme } from "../../src/terminal/screen";

// The terminal panel with a recording screen in place of xterm (jsdom has no layout), over the
// mock's terminals.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// xterm itself measures with a canvas, which jsdom lacks; the screen is faked anyway.
vi.mock("@xterm/xterm", () => ({ Terminal: class {} }));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: class {} }));

class FakeScreen implements Screen {
  cols = 100;
  rows = 20;
  written: string[] = [];
  /** What xterm would call back once it has parsed a write; run by `finishWrites`. */
  pendingWrites: (() => void)[] = [];
  input: ((data: string) => void) | null = null;
  disposed = false;
  focused = 0;
  theme: ScreenTheme | null = null;
  write(text: string, done?: () => void) {
    this.written.push(text);
    if (done) this.pendingWrites.push(done);
  }
  finishWrites() {
    const done = this.pendingWrites;
    this.pendingWrites = [];
    done.forEach((d) => d());
  }
  onInput(cb: (data: string) => void) {
    this.input = cb;
    return () => {
      this.input = null;
    };
  }
  fit() {
    return true;
  }
  focus() {
    this.focused++;
  }
  setTheme(theme: ScreenTheme) {
    this.theme = theme;
  }
  dispose() {
    this.disposed = true;
  }
  get text() {
    return this.written.join("");
  }
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.replaceChildren();
  localStorage.clear();
});

async function mount({ scenario = {} as Scenario, folder = "/home/user/proj" as string | null, settings = {} as Record<string, unknown>, innerHeight = 1000 } = {}) {
  const f = await fresh();
  const scenarios = await import("../../src/bridge/mock/scenarios");
  f.mock.setScenario({ settings_get: { value: settings }, ...scenarios.namedScenarios(["terminal"]), ...scenario });
  await f.settings.loadSettings();
  Object.defineProperty(window, "innerHeight", { value: innerHeight, configurable: true });
  const view = await import("../../src/terminal/terminal_view");
  const screens: FakeScreen[] = [];
  view.screenFactory.open = () => {
    const s = new FakeScreen();
    screens.push(s);
    return s;
  };
  const { TerminalPanel } = await import("../../src/terminal/terminal_panel");
  const onHide = vi.fn();
  const state = { open: true };
  const host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
  const render = async (open: boolean) => {
    state.open = open;
    await act(async () => {
      root!.render(createElement(QueryClientProvider, { client: f.query.queryClient }, createElement(TerminalPanel, { open, folder: () => folder, onHide })));
    });
  };
  onHide.mockImplementation(() => void render(false));
  await render(true);
  const settle = async () => {
    for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
    await act(async () => f.mock.settled());
  };
  await settle();
  const calls = (cmd: string) => f.mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, unknown>);
  const tabs = () => [...document.querySelectorAll("[role=tab]")].map((t) => t.textContent);
  const button = (label: string) => [...document.querySelectorAll(`button[aria-label="${label}"]`)] as HTMLButtonElement[];
  const panel = () => document.querySelector(".terminal-panel") as HTMLElement | null;
  const hooks = scenarios.scenarioHooks.terminal;
  return { ...f, screens, render, settle, calls, tabs, button, panel, onHide, hooks, state };
}

describe("terminal tabs", () => {
  it("opening the panel with no tab opens a shell in the chat's folder, titled from the answer", async () => {
    const t = await mount();
    const [open] = t.calls("term_open");
    expect(open).toEqual({ cwd: "/home/user/proj", cols: 100, rows: 20, onEvent: { __channel: expect.any(Number) } });
    expect(Object.keys(open)).toEqual(["cwd", "cols", "rows", "onEvent"]);
    expect(t.tabs()).toEqual(["proj · bash"]);
    expect(t.screens[0].focused).toBeGreaterThan(0);
    // Keys go to the shell, and the shell's output reaches the screen.
    t.screens[0].input!("ls\r");
    await t.settle();
    expect(t.calls("term_write")).toEqual([{ id: "t1", data: "ls\r" }]);
    await act(async () => t.mock.send((open.onEvent as { __channel: number }).__channel, { type: "data", data: "README.md\r\n" }));
    expect(t.screens[0].text).toContain("README.md");
  });

  it("the end of the shell marks the tab and writes the dim line; typing afterwards shows no error", async () => {
    const t = await mount();
    const channel = (t.calls("term_open")[0].onEvent as { __channel: number }).__channel;
    await act(async () => t.mock.send(channel, { type: "exit", code: 0 }));
    await t.settle();
    expect(t.tabs()).toEqual(["proj · bash · завершён"]);
    expect(t.screens[0].text).toBe("\r\n\x1b[2m[Процесс завершён]\x1b[0m\r\n");
    t.mock.setScenario({ term_write: { error: "терминал t1 уже закрыт" } }, true);
    t.screens[0].input!("x");
    await t.settle();
    expect(t.calls("term_write")).toHaveLength(1);
    expect(t.screens[0].text).toBe("\r\n\x1b[2m[Процесс завершён]\x1b[0m\r\n");
    // A second end message is not written again.
    await act(async () => t.mock.send(channel, { type: "gone" }));
    expect(t.screens[0].text.match(/Процесс завершён/g)).toHaveLength(1);
  });

  it("a tab closed before the shell started still closes that shell", async () => {
    const t = await mount({ folder: null });
    t.hooks.hold();
    await act(async () => t.button("Новый терминал")[0].click());
    await t.settle();
    // The first shell answered with the home folder it started in.
    expect(t.tabs()).toEqual(["user · bash", "~"]);
    await act(async () => t.button("Закрыть вкладку терминала")[1].click());
    expect(t.calls("term_close")).toEqual([]);
    t.hooks.release();
    await t.settle();
    expect(t.calls("term_close")).toEqual([{ id: "t2" }]);
    expect(t.screens[1].disposed).toBe(true);
    expect(t.tabs()).toEqual(["user · bash"]);
  });

  it("closing the only tab hides the panel; opening it again starts a fresh terminal", async () => {
    const t = await mount();
    await act(async () => t.button("Закрыть вкладку терминала")[0].click());
    await t.settle();
    expect(t.onHide).toHaveBeenCalledTimes(1);
    expect(t.panel()).toBeNull();
    expect(t.calls("term_close")).toEqual([{ id: "t1" }]);
    await t.render(true);
    await t.settle();
    expect(t.calls("term_open")).toHaveLength(2);
    expect(t.tabs()).toEqual(["proj · bash"]);
  });

  it("closing the active tab makes the last remaining one active; inactive tabs stay mounted", async () => {
    const t = await mount();
    await act(async () => t.button("Новый терминал")[0].click());
    await act(async () => t.button("Новый терминал")[0].click());
    await t.settle();
    expect(t.tabs()).toHaveLength(3);
    const views = () => [...document.querySelectorAll(".terminal-view")].map((v) => (v as HTMLElement).style.visibility);
    expect(views()).toEqual(["hidden", "hidden", "visible"]);
    await act(async () => (document.querySelectorAll("[role=tab]")[0] as HTMLElement).click());
    await t.settle();
    expect(views()).toEqual(["visible", "hidden", "hidden"]);
    await act(async () => t.button("Закрыть вкладку терминала")[0].click());
    await t.settle();
    expect(views()).toEqual(["hidden", "visible"]);
    expect(t.screens.map((s) => s.disposed)).toEqual([true, false, false]);
  });

  it("a hidden panel keeps its shells, and their output keeps arriving", async () => {
    const t = await mount();
    await t.render(false);
    expect(t.panel()!.style.display).toBe("none");
    const channel = (t.calls("term_open")[0].onEvent as { __channel: number }).__channel;
    await act(async () => t.mock.send(channel, { type: "data", data: "готово\r\n" }));
    expect(t.screens[0].text).toBe("готово\r\n");
    expect(t.calls("term_close")).toEqual([]);
    await t.render(true);
    expect(t.calls("term_open")).toHaveLength(1);
  });

  it("output is acknowledged in UTF-8 bytes once the screen has written it, in steps", async () => {
    const t = await mount();
    const channel = (t.calls("term_open")[0].onEvent as { __channel: number }).__channel;
    const send = (data: string) => act(async () => t.mock.send(channel, { type: "data", data }));
    // 2, 3 and 4 bytes a character: 40000 + 15000 + 12000, past one step of 65536.
    await send("я".repeat(20000));
    await send("€".repeat(5000));
    await send("😀".repeat(3000));
    await t.settle();
    expect(t.calls("term_ack")).toEqual([]);
    t.screens[0].finishWrites();
    await t.settle();
    expect(t.calls("term_ack")).toEqual([{ id: "t1", bytes: 67000 }]);
    // Less than a step waits for more.
    await send("y\r\n".repeat(1000));
    t.screens[0].finishWrites();
    await t.settle();
    expect(t.calls("term_ack")).toHaveLength(1);
    await send("n".repeat(65536 - 3000));
    t.screens[0].finishWrites();
    await t.settle();
    expect(t.calls("term_ack")).toEqual([{ id: "t1", bytes: 67000 }, { id: "t1", bytes: 65536 }]);
  });

  it("output written before the shell's id is known is acknowledged once it is; none after the tab closed", async () => {
    const t = await mount();
    t.hooks.hold();
    await act(async () => t.button("Новый терминал")[0].click());
    await t.settle();
    const channel = (t.calls("term_open")[1].onEvent as { __channel: number }).__channel;
    await act(async () => t.mock.send(channel, { type: "data", data: "x".repeat(70000) }));
    t.screens[1].finishWrites();
    await t.settle();
    expect(t.calls("term_ack")).toEqual([]);
    t.hooks.release();
    await t.settle();
    expect(t.calls("term_ack")).toEqual([{ id: "t2", bytes: 70000 }]);

    await act(async () => t.mock.send(channel, { type: "data", data: "x".repeat(70000) }));
    await act(async () => t.button("Закрыть вкладку терминала")[1].click());
    t.screens[1].finishWrites();
    await t.settle();
    expect(t.calls("term_ack")).toHaveLength(1);
  });

  it("a failed opening is printed inside the terminal and the tab stays", async () => {
    const t = await mount({ scenario: { term_open: { error: "не удалось открыть терминал: нет такой папки" } } });
    expect(t.screens[0].text).toBe("\r\nне удалось открыть терминал: нет такой папки\r\n");
    expect(t.tabs()).toEqual(["proj"]);
    t.screens[0].input!("ls");
    await t.settle();
    expect(t.calls("term_write")).toEqual([]);
  });

  it.each([
    ["without a folder", { id: 7, shell: "zsh" }, "~ · zsh"],
    ["a remote folder", { id: 7, cwd: "ssh://prod/srv/app", shell: "sh" }, "app · sh"],
    ["without a shell", { id: 7, cwd: "/home/user/x" }, "x"],
  ])("an answer %s titles the tab %s", async (_name, info, title) => {
    const t = await mount({ scenario: { term_open: { value: info } } });
    expect(t.tabs()).toEqual([title]);
  });

  it("unmounting the panel ends every shell", async () => {
    const t = await mount();
    await act(async () => t.button("Новый терминал")[0].click());
    await t.settle();
    act(() => root!.unmount());
    root = null;
    expect(t.calls("term_close")).toEqual([{ id: "t1" }, { id: "t2" }]);
  });

  it("the theme colours are read again when the root's class changes", async () => {
    const t = await mount();
    document.documentElement.style.setProperty("--soft", "#2e2b2c");
    document.documentElement.classList.add("dark");
    await t.settle();
    expect(t.screens[0].theme).toEqual({ background: "#2e2b2c", foreground: "#231f20", cursor: "#231f20", selectionBackground: "#c9cacc" });
    document.documentElement.classList.remove("dark");
    document.documentElement.style.removeProperty("--soft");
  });
});

describe("panel height", () => {
  it.each([
    [null, 260],
    ["0", 260],
    ["abc", 260],
    ["320", 320],
  ])("stored %s gives %i pixels", async (stored, height) => {
    if (stored !== null) localStorage.setItem("kavra-terminal-height", stored);
    const t = await mount();
    expect(t.panel()!.style.height).toBe(`${height}px`);
  });

  it.each([
    ["past 60 % of the window", -900, 600],
    ["below 140 pixels", 400, 140],
    ["within the limits", -40, 300],
  ])("a drag %s stops there and is stored rounded", async (_name, dy, height) => {
    const t = await mount();
    const grip = document.querySelector('[aria-label="Изменить высоту терминала"]') as HTMLElement;
    const pointer = (type: string, y: number) => {
      const e = new MouseEvent(type, { bubbles: true, clientY: y, button: 0 });
      Object.defineProperty(e, "pointerId", { value: 1 });
      grip.dispatchEvent(e);
    };
    await act(async () => pointer("pointerdown", 500));
    await act(async () => pointer("pointermove", 500 + dy));
    await act(async () => pointer("pointerup", 500 + dy));
    expect(t.panel()!.style.height).toBe(`${height}px`);
    expect(localStorage.getItem("kavra-terminal-height")).toBe(String(height));
  });
});

describe("hide button", () => {
  it.each([
    [{}, "Скрыть терминал (Ctrl+J)"],
    [{ keybindings: { terminal: "CmdOrCtrl+Shift+T" } }, "Скрыть терминал (Ctrl+Shift+T)"],
    [{ keybindings: { terminal: "" } }, "Скрыть терминал"],
  ])("with settings %j the tooltip reads %s", async (settings, title) => {
    const t = await mount({ settings });
    const hide = [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "Скрыть терминал")!;
    expect(hide.title).toBe(title);
    await act(async () => hide.click());
    expect(t.onHide).toHaveBeenCalled();
  });
});
