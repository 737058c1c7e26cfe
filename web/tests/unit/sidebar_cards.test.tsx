import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";

// The cards at the bottom of the sidebar: the update store and card, the header dot, the account
// card with its menu, and the browser sign-in state.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

async function settle() {
  for (let i = 0; i < 6; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

const q = (sel: string) => document.querySelector<HTMLElement>(sel);
const all = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];
const byText = (sel: string, text: string) => all(sel).find((e) => e.textContent === text) ?? null;
const click = (el: Element | null) => act(async () => void (el as HTMLElement).click());

async function render(f: Awaited<ReturnType<typeof fresh>>, element: ReturnType<typeof createElement>) {
  root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () => root!.render(createElement(QueryClientProvider, { client: f.query.queryClient }, element)));
  await settle();
}

async function updates(status: unknown, extra: Record<string, unknown> = {}) {
  const f = await fresh();
  f.mock.setScenario({ update_status: { value: status }, update_install: { value: null }, agent_runs: { value: [] }, ...extra } as never);
  const store = await import("../../src/sidebar/update_store");
  const card = await import("../../src/sidebar/update_card");
  const dot = await import("../../src/sidebar/update_dot");
  const { runStore } = await import("../../src/chat/run_store");
  return { ...f, store, card, dot, runStore: runStore() };
}

describe("update store", () => {
  it("follows the events before it asks, so an older status never replaces an event", async () => {
    const u = await updates({ state: "available", version: "1.0.0" });
    const seen: unknown[] = [];
    const stop = u.store.updateStore.subscribe(() => seen.push(u.store.updateStore.get()));
    expect(u.mock.calls.map((c) => c.cmd)).toEqual(["update_status"]);
    await u.mock.emit("update", { state: "downloading", version: "1.2.3", downloaded: 5, total: 10 });
    await settle();
    expect(u.store.updateStore.get()).toMatchObject({ state: "downloading", version: "1.2.3" });
    expect(seen).toHaveLength(1);
    stop();
  });

  it.each([
    ["a status when no event came", { state: "ready", version: "2.0.0" }, [], { state: "ready", version: "2.0.0" }],
    ["no status", null, [], null],
    ["an event without a state", null, [{ version: "1.2.3" }], null],
    ["an event that drops the card", { state: "ready", version: "2.0.0" }, [{ state: "nonsense" }], null],
  ])("%s", async (_name, status, events, expected) => {
    const u = await updates(status);
    const stop = u.store.updateStore.subscribe(() => {});
    await settle();
    for (const e of events) await u.mock.emit("update", e);
    await settle();
    if (expected === null) expect(u.store.updateStore.get()).toBeNull();
    else expect(u.store.updateStore.get()).toMatchObject(expected);
    stop();
  });
});

describe("update card", () => {
  const A = { version: "1.2.3", notes: "Новое в версии" };
  it.each([
    ["downloading 50 of 200", { state: "downloading", downloaded: 50, total: 200 }, "Доступно «Кавра» 1.2.3", ["Скачиваю… 25 %"], null, "25%", false],
    ["downloading without a total", { state: "downloading", downloaded: 50 }, "Доступно «Кавра» 1.2.3", ["Скачиваю…"], null, "100%", true],
    ["downloading past the total", { state: "downloading", downloaded: 300, total: 200 }, "Доступно «Кавра» 1.2.3", ["Скачиваю… 100 %"], null, "100%", false],
    ["installing", { state: "installing" }, "Доступно «Кавра» 1.2.3", ["Ставлю и перезапускаю…"], null, "100%", false],
    ["ready", { state: "ready", ...A }, "«Кавра» 1.2.3 скачано", ["Новое в версии", "Поставится само, когда «Кавра» ничего не делает."], "Перезапустить сейчас", null, false],
    ["available", { state: "available", ...A }, "Доступно «Кавра» 1.2.3", ["Новое в версии", "Поставится само, когда «Кавра» ничего не делает."], "Обновить и перезапустить", null, false],
    ["error", { state: "error", version: "1.2.3", error: "подпись не сошлась" }, "Доступно «Кавра» 1.2.3", ["Не установилось: подпись не сошлась"], "Повторить", null, false],
  ])("%s", async (_name, state, title, lines, button, bar, pulsing) => {
    const u = await updates({ version: "1.2.3", ...state });
    await render(u, createElement(u.card.UpdateCard));
    expect(q(".update-title")!.textContent).toBe(title);
    expect(all(".update-notes, .update-line").map((e) => e.textContent)).toEqual(lines);
    expect(all(".update-card button").map((b) => b.textContent)).toEqual(button ? [button] : []);
    const fill = q(".update-bar > div");
    expect(fill?.style.width ?? null).toBe(bar);
    expect(fill?.hasAttribute("data-pulsing") ?? false).toBe(pulsing);
  });

  it("with no state neither the card nor the dot shows", async () => {
    const u = await updates(null);
    await render(u, createElement("div", null, createElement(u.card.UpdateCard), createElement(u.dot.UpdateDot)));
    expect(q(".update-card")).toBeNull();
    expect(q(".update-dot")).toBeNull();
  });

  it("installs at once when nothing runs", async () => {
    const u = await updates({ state: "available", version: "1.2.3" });
    await render(u, createElement(u.card.UpdateCard));
    await click(byText("button", "Обновить и перезапустить"));
    expect(u.mock.calls.filter((c) => c.cmd === "update_install")).toHaveLength(1);
  });

  it("asks first while a run goes: «Позже» goes back, «Обновить» installs; a failed install says nothing", async () => {
    const u = await updates({ state: "ready", version: "1.2.3" }, { agent_runs: { value: [{ chatId: "c", msgId: "m", state: {} }] }, update_install: { error: "нет" } });
    await u.runStore.init();
    await render(u, createElement(u.card.UpdateCard));
    await click(byText("button", "Перезапустить сейчас"));
    expect(q(".update-warning")!.textContent).toBe(
      "Идёт ответ — перезапуск его оборвёт. Сделанное сохранится, продолжить можно кнопкой «Продолжить».",
    );
    await click(byText("button", "Позже"));
    expect(q(".update-warning")).toBeNull();
    expect(u.mock.calls.some((c) => c.cmd === "update_install")).toBe(false);
    await click(byText("button", "Перезапустить сейчас"));
    await click(byText("button", "Обновить"));
    await settle();
    expect(u.mock.calls.filter((c) => c.cmd === "update_install")).toHaveLength(1);
    expect(q(".update-card")).not.toBeNull();
  });

  it.each(["available", "ready"])("the dot names the update in the state %s and brings the sidebar back", async (state) => {
    const u = await updates({ state, version: "1.2.3" }, { settings_set: { value: null } });
    await render(u, createElement(u.dot.UpdateDot));
    const dot = q(".update-dot")!;
    expect([dot.title, dot.getAttribute("aria-label")]).toEqual(["Доступно «Кавра» 1.2.3 — обновить", "Доступно «Кавра» 1.2.3"]);
    await click(dot);
    expect(u.mock.calls.find((c) => c.cmd === "settings_set")!.args).toEqual({ patch: { sidebar: true } });
  });
});

async function account({ signedIn = true, user = {} as Record<string, unknown>, plan = { name: "Про", expires_at: Math.floor(new Date(2026, 6, 5, 12).getTime() / 1000) } as unknown } = {}) {
  const f = await fresh();
  const { namedScenarios, scenarioHooks } = await import("../../src/bridge/mock/scenarios");
  const u = { id: 7, name: "Анна Петрова", login: "anna", avatar: "/media/a.png", balance: 1234.5, billing_free: false, ...user };
  f.mock.setScenario({
    ...namedScenarios(["account"]),
    settings_get: { value: {} },
    settings_set: { value: null },
    ...(signedIn ? {} : { auth_status: { value: { signedIn: false, user: null, offline: false } } }),
    api: { value: { status: 200, data: { user: u, code: plan } } },
  });
  f.site.setSiteBase("https://kavra.example/");
  await f.settings.loadSettings();
  await f.auth.initAuth();
  const { AccountCard } = await import("../../src/sidebar/account_card");
  const { signInState } = await import("../../src/sidebar/sign_in");
  const onOpenSettings = vi.fn();
  await render(f, createElement(AccountCard, { onOpenSettings }));
  return { ...f, onOpenSettings, signInState, hooks: scenarioHooks.account };
}

const menuTexts = () => all("[role=menuitem]").map((e) => e.textContent);

describe("account card", () => {
  it("signed in: name, balance with non-breaking grouping, login; the menu's balance and plan open billing", async () => {
    const t = await account();
    expect(q(".account-name")!.textContent).toBe("Анна Петрова");
    expect(q(".account-balance")!.textContent).toBe("1\u00a0234,50 ₽");
    expect(q(".account-sub")!.textContent).toContain("@anna");
    expect(q(".account-card img")!.getAttribute("src")).toBe("https://kavra.example/media/a.png");
    await click(q(".account-card"));
    expect(menuTexts()).toEqual([
      "Баланс1\u00a0234,50 ₽",
      "Продо 05.07",
      "НастройкиCtrl+,",
      "Модели и провайдеры",
      "Открыть kavra.example",
      "Выйти",
    ]);
    await click(byText("[role=menuitem]", "Баланс1\u00a0234,50 ₽"));
    expect(q("[role=menu]")).toBeNull();
    expect(t.mock.calls.filter((c) => c.cmd === "open_site").map((c) => c.args)).toEqual([{ path: "/settings?tab=billing" }]);
    await click(q(".account-card"));
    await click(byText("[role=menuitem]", "Открыть kavra.example"));
    await click(q(".account-card"));
    await click(byText("[role=menuitem]", "НастройкиCtrl+,"));
    await click(q(".account-card"));
    await click(byText("[role=menuitem]", "Модели и провайдеры"));
    expect(t.onOpenSettings.mock.calls).toEqual([["general"], ["models"]]);
    expect(t.mock.calls.filter((c) => c.cmd === "open_site").map((c) => c.args)).toEqual([{ path: "/settings?tab=billing" }, { path: "/" }]);
  });

  it("a billing-free user without a plan shows no balance; the name falls back to the login", async () => {
    await account({ user: { name: "", billing_free: true }, plan: null });
    expect(q(".account-name")!.textContent).toBe("anna");
    expect(q(".account-balance")).toBeNull();
    await click(q(".account-card"));
    expect(menuTexts()).toEqual(["НастройкиCtrl+,", "Модели и провайдеры", "Открыть kavra.example", "Выйти"]);
  });

  it("the theme switch sets the theme and keeps the menu open", async () => {
    const t = await account();
    await click(q(".account-card"));
    await click(q("[role=radio][aria-checked=false]"));
    const radios = all("[role=radio]").map((r) => [r.textContent, r.getAttribute("aria-checked")]);
    expect(radios).toEqual([
      ["Как в системе", "false"],
      ["Светлая", "true"],
      ["Тёмная", "false"],
    ]);
    expect(t.mock.calls.filter((c) => c.cmd === "settings_set").map((c) => c.args)).toEqual([{ patch: { theme: "light" } }]);
    expect(q("[role=menu]")).not.toBeNull();
  });

  it("«Выйти» signs out and the card turns into the sign-in card", async () => {
    await account();
    await click(q(".account-card"));
    await click(byText("[role=menuitem]", "Выйти"));
    await settle();
    expect(q(".account-name")!.textContent).toBe("Войти в Кавра");
  });

  it("signed out: signing in waits in the browser, then a cancel shows no error", async () => {
    const t = await account({ signedIn: false });
    expect(q(".account-card")!.textContent).toBe("Войти в КавраМодели Кавра и баланс аккаунта");
    await click(q(".account-card"));
    expect(menuTexts()).toEqual(["Войти через kavra.example", "НастройкиCtrl+,", "Модели и провайдеры"]);
    await click(byText("[role=menuitem]", "Войти через kavra.example"));
    await settle();
    expect(q(".account-name")!.textContent).toBe("Ждём вход в браузере…");
    expect(t.signInState.get()).toEqual({ waiting: true, link: "https://kavra.example/auth/app?state=mock", error: "" });
    // A second start while one waits opens the waiting page again instead of a second sign-in.
    await act(async () => t.signInState.start());
    expect(t.mock.calls.filter((c) => c.cmd === "auth_login")).toHaveLength(1);
    expect(t.mock.calls.find((c) => c.cmd === "open_external")!.args).toEqual({ url: "https://kavra.example/auth/app?state=mock" });
    await act(async () => t.signInState.cancel());
    await settle();
    expect(t.mock.calls.some((c) => c.cmd === "auth_cancel")).toBe(true);
    expect(t.signInState.get()).toMatchObject({ waiting: false, error: "" });
    expect(q(".account-name")!.textContent).toBe("Войти в Кавра");
  });

  it("a refused sign-in keeps its text; a new start clears it; success shows the user", async () => {
    const t = await account({ signedIn: false });
    let started = act(async () => t.signInState.start());
    await settle();
    t.hooks.finishLogin("Вход отклонён в браузере");
    await started;
    expect(t.signInState.get()).toEqual({ waiting: false, link: "https://kavra.example/auth/app?state=mock", error: "Вход отклонён в браузере" });
    started = act(async () => t.signInState.start());
    expect(t.signInState.get().error).toBe("");
    await settle();
    t.hooks.finishLogin();
    await started;
    await settle();
    expect(t.signInState.get()).toMatchObject({ waiting: false, error: "" });
    expect(q(".account-name")!.textContent).toBe("Анна Петрова");
    t.signInState.clearError();
    expect(t.signInState.get().error).toBe("");
  });
});
