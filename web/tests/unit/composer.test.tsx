import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, createElement, createRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import type { ComposerHandle, ComposerProps } from "../../src/composer/types";
import { QWEN_MAX } from "../fixtures/models";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

const SERVICE_MODEL = QWEN_MAX;

let root: Root | null = null;
beforeEach(() => localStorage.clear());
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.useRealTimers();
  // Real timers bring back the real clock; every test sees the same day.
  vi.setSystemTime(new Date(2026, 5, 1, 12, 0, 0));
});

interface MountOptions {
  props?: Partial<ComposerProps>;
  scenario?: Record<string, unknown>;
  settings?: Record<string, unknown>;
  signedIn?: boolean;
}

async function mount({ props = {}, scenario = {}, settings = {}, signedIn = false }: MountOptions = {}) {
  const f = await fresh();
  const { namedScenarios } = await import("../../src/bridge/mock/scenarios");
  f.mock.setScenario({
    ...namedScenarios(["extensions", "dialogs", "fs_find"]),
    settings_get: { value: settings },
    settings_set: (a: { patch: Record<string, unknown> }) => ({ ...settings, ...a.patch }),
    auth_status: { value: { signedIn, user: signedIn ? { id: 1, name: "Анна Петрова" } : null, offline: false } },
    ...(scenario as object),
  });
  await f.settings.loadSettings();
  await f.auth.initAuth();
  const { Composer } = await import("../../src/composer/composer");
  const toasts = await import("../../src/ui/toast");
  const ref = createRef<ComposerHandle>();
  const onSend = vi.fn(async (_text: string, _files: unknown[], _toggles: unknown) => {});
  const onCommand = vi.fn();
  const onConnect = vi.fn();
  const base: ComposerProps = {
    model: SERVICE_MODEL,
    busy: false,
    onSend,
    onCommand,
    history: [],
    onStop: () => {},
    onConnect,
    contextTokens: 0,
    draftKey: "chat:a",
    kind: "chat",
    kinds: ["chat"],
    onKind: () => {},
  };
  let current: ComposerProps = { ...base, ...props };
  const host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
  const render = (over: Partial<ComposerProps> = {}) => {
    current = { ...current, ...over };
    return act(async () => {
      root!.render(createElement(QueryClientProvider, { client: f.query.queryClient }, createElement(Composer, { ...current, ref })));
    });
  };
  await render();
  const box = () => document.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;
  const settle = async () => {
    for (let i = 0; i < 6; i++) {
      await act(async () => {
        await f.mock.settled();
        await new Promise((r) => setTimeout(r, 0));
      });
    }
  };
  return {
    ...f,
    ref,
    render,
    box,
    settle,
    onSend,
    onCommand,
    onConnect,
    toasts: () => toasts.getToasts().map((t) => [t.text, t.kind]),
    names: () => [...document.querySelectorAll("[data-testid=attachment-name]")].map((n) => n.textContent),
    async type(value: string, caret = value.length) {
      await act(async () => {
        const el = box();
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(el, value);
        el.setSelectionRange(caret, caret);
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
    },
    async key(key: string, init: KeyboardEventInit = {}) {
      await act(async () => {
        box().dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));
      });
    },
    async paste(data: { text?: string; files?: File[] }) {
      const event = new Event("paste", { bubbles: true, cancelable: true });
      Object.defineProperty(event, "clipboardData", { value: { files: data.files ?? [], getData: () => data.text ?? "" } });
      await act(async () => {
        box().dispatchEvent(event);
      });
      return event.defaultPrevented;
    },
    async click(el: Element | null) {
      await act(async () => (el as HTMLElement).click());
    },
  };
}

/** Fake timeouts on the fixed day: the mocked clock is let go first, as fake timers need. */
function fakeTimers() {
  vi.useRealTimers();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(new Date(2026, 5, 1, 12, 0, 0));
}

type Mounted = Awaited<ReturnType<typeof mount>>;
const sent = (t: Mounted) => t.onSend.mock.calls.map((c) => [c[0], (c[2] as { mode: string }).mode]);
const menuItem = (label: string) => [...document.querySelectorAll("[role=menuitem]")].find((m) => m.textContent?.includes(label)) ?? null;

describe("composer pastes", () => {
  it("a paste of 4,000 characters becomes a text file, a second one is numbered; 3,999 go into the box", async () => {
    const t = await mount();
    expect(await t.paste({ text: "я".repeat(3999) })).toBe(false);
    expect(await t.paste({ text: "я".repeat(4000) })).toBe(true);
    expect(await t.paste({ text: "ж".repeat(4000) })).toBe(true);
    expect(t.names()).toEqual(["Вставленный текст.txt", "Вставленный текст 2.txt"]);
    // Pictures and videos take long texts into the box.
    await t.render({ kind: "image", kinds: ["chat", "image"] });
    expect(await t.paste({ text: "я".repeat(5000) })).toBe(false);
  });

  it("a pasted clipboard picture is named by the local time", async () => {
    vi.setSystemTime(new Date(2026, 5, 1, 14, 5, 9));
    const t = await mount();
    await t.paste({ files: [new File(["png"], "image.png", { type: "image/png" }), new File(["pdf"], "план.pdf", { type: "application/pdf" })] });
    expect(t.names()).toEqual(["Снимок 14.05.09.png", "план.pdf"]);
  });
});

describe("composer slash commands", () => {
  it("/plan without a task switches the mode and explains; with one it sends the task in plan mode", async () => {
    const t = await mount();
    await t.type("/plan");
    await t.settle();
    await t.key("Escape");
    await t.key("Enter");
    await t.settle();
    expect(t.onSend).not.toHaveBeenCalled();
    expect(t.toasts()).toContainEqual(["Режим плана: агент только изучает и предлагает план", "info"]);
    expect(t.mock.calls.filter((c) => c.cmd === "settings_set").map((c) => (c.args as { patch: unknown }).patch)).toEqual([{ toggles: { mode: "plan" } }]);
    await t.type("/plan исправь сборку");
    await t.key("Enter");
    await t.settle();
    expect(sent(t)).toEqual([["исправь сборку", "plan"]]);
    expect(t.box().value).toBe("");
  });

  it("a user command shadows the built-in of its name; /clear runs the built-in new chat", async () => {
    const t = await mount();
    await t.type("/review main.ts");
    await t.key("Escape");
    await t.key("Enter");
    await t.settle();
    expect(t.onSend.mock.calls[0][0]).toBe("Проверь по чек-листу: main.ts");
    await t.type("/clear");
    await t.key("Escape");
    await t.key("Enter");
    await t.settle();
    expect(t.onCommand).toHaveBeenCalledWith("new", "");
    expect(t.onSend).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["/cmd а б", "Сделай а б, начни с а"],
    ["/deploy prod", "Используй навык «deploy».\n\nprod"],
    ["/unknown x", "/unknown x"],
  ])("%s is sent as %j", async (typed, expected) => {
    const t = await mount();
    await t.type(typed);
    await t.key("Enter");
    await t.settle();
    expect(t.onSend.mock.calls[0][0]).toBe(expected);
  });

  it("the menu lists built-ins not shadowed, then commands, then skills; taking a hint-less built-in runs it", async () => {
    const t = await mount();
    await t.type("/");
    await t.settle();
    const names = [...document.querySelectorAll("[data-testid=slash-menu] [role=option]")].map((o) => o.querySelector(".font-medium")?.textContent);
    expect(names).toEqual(["/init", "/compact", "/plan", "/new", "/model", "/review", "/cmd", "/deploy"]);
    await t.type("/mo");
    await t.settle();
    await t.key("Enter");
    await t.settle();
    expect(t.onCommand).toHaveBeenCalledWith("model", "");
    expect(t.box().value).toBe("");
  });

  it("failing command and skill lists leave the menu with the built-ins only", async () => {
    const t = await mount({ scenario: { commands_list: { error: "нет" }, skills_list: { error: "нет" } } });
    await t.type("/re");
    await t.settle();
    const names = [...document.querySelectorAll("[data-testid=slash-menu] [role=option]")].map((o) => o.querySelector(".font-medium")?.textContent);
    expect(names).toEqual(["/review"]);
    await t.type("/review");
    await t.key("Escape");
    await t.key("Enter");
    await t.settle();
    expect(t.onSend.mock.calls[0][0]).toMatch(/^Проверь изменения в этом проекте/);
  });
});

describe("composer keys", () => {
  it("Up in an empty box shows the last question, Down from there empties the box", async () => {
    const t = await mount({ props: { history: ["первый", "второй"] } });
    await t.key("ArrowUp");
    expect(t.box().value).toBe("второй");
    await t.key("ArrowUp");
    expect(t.box().value).toBe("первый");
    await t.key("ArrowUp");
    expect(t.box().value).toBe("первый");
    await t.key("ArrowDown");
    await t.key("ArrowDown");
    expect(t.box().value).toBe("");
  });

  it("Enter and Up do nothing while an input method composes", async () => {
    const t = await mount({ props: { history: ["раньше"] } });
    await t.key("ArrowUp", { isComposing: true });
    expect(t.box().value).toBe("");
    await t.type("にほん");
    await act(async () => {
      t.box().dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
    });
    await t.key("Enter");
    await t.settle();
    expect(t.onSend).not.toHaveBeenCalled();
    await act(async () => {
      t.box().dispatchEvent(new CompositionEvent("compositionend", { bubbles: true }));
    });
    await t.key("Enter");
    await t.settle();
    expect(t.onSend).toHaveBeenCalledTimes(1);
  });
});

describe("composer mentions", () => {
  it("asks for 12 files under the project folder and attaches the chosen one", async () => {
    const t = await mount({ props: { folder: "/proj", onFolder: () => {} } });
    await t.type("смотри @ma");
    await t.settle();
    const find = t.mock.calls.filter((c) => c.cmd === "fs_find");
    expect(find.map((c) => c.args)).toEqual([{ root: "/proj", query: "ma", limit: 12 }]);
    const options = [...document.querySelectorAll("[data-testid=mention-menu] [role=option]")];
    expect(options[0].textContent).toBe("main.rssrc/main.rs");
    await t.key("Enter");
    expect(t.box().value).toBe("смотри @src/main.rs ");
    expect([...document.querySelectorAll("[data-testid=attachment]")].map((a) => a.textContent)).toEqual(["main.rsс компьютера"]);
    await t.key("Enter");
    await t.settle();
    expect(t.onSend.mock.calls[0][1]).toEqual([{ path: "/proj/src/main.rs", name: "main.rs" }]);
  });

  it("without a folder the home folder is the root; a failing search shows no menu", async () => {
    const t = await mount({ scenario: { fs_find: { error: "нет доступа" } } });
    await t.type("@abc");
    await t.settle();
    expect(t.mock.calls.find((c) => c.cmd === "fs_find")?.args).toEqual({ root: "/home/user", query: "abc", limit: 12 });
    expect(document.querySelector("[data-testid=mention-menu]")).toBeNull();
    await t.key("Enter");
    await t.settle();
    expect(t.onSend.mock.calls[0][0]).toBe("@abc");
  });
});

describe("composer sending and attaching", () => {
  it("a failed send puts the text and files back and shows the error", async () => {
    const t = await mount();
    t.onSend.mockRejectedValueOnce(new Error("Нет связи с сайтом"));
    await act(async () => t.ref.current!.addPaths(["/home/user/a.png"]));
    await t.type("вопрос");
    await t.key("Enter");
    await t.settle();
    expect(t.box().value).toBe("вопрос");
    expect(t.names()).toEqual(["a.png"]);
    expect(t.toasts()).toContainEqual(["Нет связи с сайтом", "error"]);
    expect(JSON.parse(localStorage.getItem("kavra-drafts")!)["chat:a"].text).toBe("вопрос");
  });

  it("without a model the send opens the model settings", async () => {
    const t = await mount({ props: { model: null } });
    await t.type("вопрос");
    await t.key("Enter");
    expect(t.onConnect).toHaveBeenCalledTimes(1);
    expect(t.onSend).not.toHaveBeenCalled();
  });

  it("the screen snip attaches a returned path, else explains how to paste it", async () => {
    const t = await mount({ scenario: { capture_screen: { value: "/tmp/snip.png" } } });
    await act(async () => t.ref.current!.openAttachMenu());
    await t.click(menuItem("Снимок области экрана"));
    await t.settle();
    expect(t.names()).toEqual(["snip.png"]);
    t.mock.setScenario({ capture_screen: { value: null } }, true);
    await act(async () => t.ref.current!.takeScreenshot());
    await t.settle();
    expect(t.toasts()).toContainEqual(["Выделите область — затем нажмите Ctrl+V в поле вопроса", "info"]);
    expect(t.names()).toEqual(["snip.png"]);
  });

  it("insertText puts a text on a line of its own at the cursor", async () => {
    const t = await mount();
    await t.type("начало");
    await act(async () => t.ref.current!.insertText("вставка"));
    expect(t.box().value).toBe("начало\nвставка");
    expect(t.box().selectionStart).toBe("начало\nвставка".length);
  });
});

describe("composer bar", () => {
  it.each([
    [96_000, "Контекст: 75%", "false"],
    [96_001, "Контекст: 75%", "true"],
  ])("the meter at %i of 128,000 tokens", async (used, label, accent) => {
    const t = await mount({ props: { contextTokens: used } });
    const meter = document.querySelector("[data-testid=context-meter]")!;
    expect(meter.getAttribute("aria-label")).toBe(label);
    expect(meter.getAttribute("data-accent")).toBe(accent);
    await t.click(meter);
    expect(document.querySelector("[data-testid=context-card]")?.textContent).toContain("Занято 96 тыс. из ~128 тыс. токенов");
  });

  it("the send slot shows the chat estimate, or the plan's cover", async () => {
    const t = await mount();
    await t.type("Привет, мир");
    expect(document.querySelector("[data-testid=cost-label]")?.textContent).toBe("≈ 0,57 ₽");
    expect(document.querySelector("[data-testid=send-button]")?.getAttribute("title")).toBe(
      "Отправить (Enter) · Примерно: разговор ≈ 5 тыс., вопрос ≈ 4, ответ ≈ 3,5 тыс. токенов. Точная сумма — в расходе после ответа.",
    );
    act(() => root?.unmount());
    root = null;
    const covered = await mount({
      signedIn: true,
      scenario: { api: { value: { status: 200, data: { user: { id: 1, name: "Анна" }, code: { name: "Про", models: ["qwen3.8-max"] } } } } },
    });
    await covered.settle();
    await covered.type("Привет, мир");
    expect(document.querySelector("[data-testid=cost-label]")?.textContent).toBe("по подписке");
  });

  it("a spent plan waits: the label gives the time it frees up and a note explains", async () => {
    const freeAt = new Date(2026, 5, 1, 15, 30).getTime() / 1000;
    const code = { name: "Про", models: ["qwen3.8-max"], blocked: true, overflow: false, free_at: freeAt };
    const t = await mount({ signedIn: true, scenario: { api: { value: { status: 200, data: { user: { id: 1 }, code } } } } });
    await t.settle();
    expect(document.querySelector("[data-testid=cost-label]")?.textContent).toBe("лимит до 15:30");
    expect(document.querySelector("[data-testid=plan-note]")?.textContent).toBe(
      "Лимит «Про» исчерпан — освободится в 15:30. Чтобы не ждать, включите на сайте «После лимита — с баланса»",
    );
  });

  it("while an answer streams the stop button shows and Enter still hands the question over", async () => {
    const onStop = vi.fn();
    const t = await mount({ props: { busy: true, onStop } });
    expect(t.box().placeholder).toBe("Следующий вопрос — уйдёт, когда ответ закончится");
    await t.click(document.querySelector("[data-testid=stop-button]"));
    expect(onStop).toHaveBeenCalledTimes(1);
    await t.type("ещё вопрос");
    await t.key("Enter");
    await t.settle();
    expect(t.onSend.mock.calls[0][0]).toBe("ещё вопрос");
  });

  it("the mode menu writes the chosen mode; without mode the first one shows", async () => {
    const t = await mount({ settings: { toggles: { mode: "что-то" } } });
    const pill = document.querySelector("[data-testid=mode-pill]")!;
    expect(pill.textContent).toBe("Спрашивать");
    await t.click(pill);
    await t.click(menuItem("Без вопросов"));
    await t.settle();
    expect(t.mock.calls.filter((c) => c.cmd === "settings_set").map((c) => (c.args as { patch: unknown }).patch)).toEqual([{ toggles: { mode: "bypass" } }]);
    expect(document.querySelector("[data-testid=mode-pill]")?.textContent).toBe("Без вопросов");
  });

  it("the folder menu sets a picked folder or the home folder", async () => {
    const onFolder = vi.fn();
    const t = await mount({ props: { folder: "/home/user/projects/old", onFolder } });
    const pill = document.querySelector("[data-testid=folder-pill]")!;
    expect(pill.textContent).toBe("old");
    expect(pill.getAttribute("title")).toBe("Папка проекта: ~/projects/old".replace("~", "/home/user"));
    await t.click(pill);
    await t.click(menuItem("Выбрать папку…"));
    await t.settle();
    await t.click(pill);
    await t.click(menuItem("Домашняя папка"));
    expect(onFolder.mock.calls).toEqual([["/home/user/projects/kavra"], [""]]);
  });
});

describe("composer drafts", () => {
  it("writes 500 ms after the last change and keeps each key's draft across a switch", async () => {
    fakeTimers();
    const t = await mount();
    await t.type("черновик");
    await act(async () => vi.advanceTimersByTime(499));
    expect(localStorage.getItem("kavra-drafts")).toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(JSON.parse(localStorage.getItem("kavra-drafts")!)["chat:a"].text).toBe("черновик");
    await t.type("черновик 2");
    await t.render({ draftKey: "chat:b" });
    expect(t.box().value).toBe("");
    await t.render({ draftKey: "chat:a" });
    expect(t.box().value).toBe("черновик 2");
  });

  it("a chat deleted while its composer holds unsaved text keeps no draft when the composer moves on or closes", async () => {
    fakeTimers();
    const t = await mount();
    const { discardDraft } = await import("../../src/composer/drafts");
    const keys = () => Object.keys(JSON.parse(localStorage.getItem("kavra-drafts") ?? "{}"));
    // Moving to another chat saves what is unsaved: not for a chat that is gone.
    await t.type("недописанное");
    discardDraft("chat:a");
    await t.render({ draftKey: "chat:b" });
    expect(keys()).not.toContain("chat:a");
    // The other chat's draft is saved as before.
    await t.type("другой");
    await act(async () => vi.advanceTimersByTime(500));
    expect(keys()).toContain("chat:b");
    // Closing the composer saves what is unsaved too.
    await t.render({ draftKey: "chat:c" });
    await t.type("ещё");
    discardDraft("chat:c");
    act(() => root!.unmount());
    root = null;
    expect(keys()).not.toContain("chat:c");
    expect(keys()).toContain("chat:b");
  });

  it("a stored draft that is not JSON starts empty and the next write replaces it", async () => {
    localStorage.setItem("kavra-drafts", "{не json");
    localStorage.setItem("kavra-drafts-new-fixed", "1");
    fakeTimers();
    const t = await mount();
    expect(t.box().value).toBe("");
    await t.type("новый");
    await act(async () => vi.advanceTimersByTime(500));
    expect(Object.keys(JSON.parse(localStorage.getItem("kavra-drafts")!))).toEqual(["chat:a"]);
  });
});
