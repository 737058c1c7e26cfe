import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement, createRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import type { ComposerHandle } from "../../src/composer/types";
import type { ModelKind } from "../../src/models/catalogue";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.setSystemTime(new Date(2026, 5, 1, 12, 0, 0));
});

async function mount({ hour = 12, minute = 0, user = null as { name: string } | null, kind = "chat" as ModelKind, noModels = false } = {}) {
  vi.setSystemTime(new Date(2026, 5, 1, hour, minute, 0));
  const f = await fresh();
  f.mock.setScenario({
    settings_get: { value: {} },
    auth_status: { value: { signedIn: !!user, user: user ? { id: 7, ...user } : null, offline: false } },
    api: { value: { status: 200, data: { user: user ? { id: 7, ...user } : null } } },
    // The screen waits for the providers before it says what the models can do.
    providers_list: { value: [] },
  });
  await f.settings.loadSettings();
  await f.auth.initAuth();
  const { StartScreen } = await import("../../src/start/start_screen");
  const { Composer } = await import("../../src/composer/composer");
  const composerRef = createRef<ComposerHandle>();
  const onConnect = vi.fn();
  const composer = createElement(Composer, {
    ref: composerRef,
    model: null,
    busy: false,
    onSend: async () => {},
    onCommand: () => {},
    history: [],
    onStop: () => {},
    onConnect,
    contextTokens: 0,
    draftKey: "new",
    kind,
    kinds: ["chat"],
    onKind: () => {},
    hero: true,
  });
  root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () => {
    root!.render(
      createElement(QueryClientProvider, { client: f.query.queryClient }, createElement(StartScreen, { kind, noModels, composer, composerRef, onConnect })),
    );
  });
  for (let i = 0; i < 4; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
  return { onConnect, composerRef };
}

const text = (id: string) => document.querySelector(`[data-testid=${id}]`)?.textContent;
const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label) ?? null;

describe("start screen", () => {
  it.each([
    [4, 59, "Доброй ночи"],
    [5, 0, "Доброе утро"],
    [11, 59, "Доброе утро"],
    [12, 0, "Добрый день"],
    [18, 0, "Добрый вечер"],
  ])("at %i:%i greets with %s", async (hour, minute, greeting) => {
    await mount({ hour, minute });
    expect(text("greeting")).toBe(greeting);
  });

  it("greets a signed-in user by the first name", async () => {
    await mount({ hour: 14, user: { name: "Анна Петрова" } });
    expect(text("greeting")).toBe("Добрый день, Анна");
  });

  it("the first suggestion leaves its text in the composer with the cursor after the space", async () => {
    await mount();
    await act(async () => button("Объясни простыми словами, как работает")!.click());
    const box = document.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!;
    expect(box.value).toBe("Объясни простыми словами, как работает ");
    expect(box.selectionStart).toBe(box.value.length);
    expect(document.activeElement).toBe(box);
    await act(async () => button("Проверь текст на ошибки")!.click());
    expect(box.value).toBe("Проверь текст на ошибки:\n");
  });

  it("without models offers to connect them instead of the suggestions", async () => {
    const t = await mount({ noModels: true });
    expect(text("start-line")).toBe("Войдите в Кавра (внизу слева) или подключите свой ключ OpenAI, Anthropic, Gemini и других.");
    expect(button("Объясни простыми словами, как работает")).toBeNull();
    await act(async () => button("Подключить модели")!.click());
    expect(t.onConnect).toHaveBeenCalledTimes(1);
  });

  it("the picture kind hides the suggestions and speaks of pictures", async () => {
    await mount({ kind: "image" });
    expect(text("start-line")).toBe("Опишите картинку — модель нарисует её. Можно приложить образец.");
    expect(button("Напиши вежливое письмо о переносе встречи")).toBeNull();
  });
});
