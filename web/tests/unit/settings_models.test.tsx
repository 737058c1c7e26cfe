import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import { all, byText, click, q, settle, type } from "./settings_dom";
import {
  afterLoad,
  emptyForm,
  modelsRequest,
  providerProblem,
  providerStatus,
  readProvider,
  type FormProvider,
} from "../../src/settings/models/provider_form";
import { accountLine } from "../../src/settings/models/models";
import { answerConfirm } from "./confirm_dom";

// The models section: the editor's rules as a table, then the section and the provider editor
// over the stateful mock providers.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

const OPENAI = readProvider({
  id: "p1", template: "openai", name: "OpenAI", format: "openai", baseUrl: "https://api.openai.com/v1", enabled: true,
  models: [{ id: "gpt-4.1" }], keyUrl: null, hasKey: true, keyHint: "…7890",
})!;

describe("provider rules", () => {
  const form = (p: Partial<FormProvider> = {}): FormProvider => ({ ...emptyForm(), ...p });
  it.each([
    ["an existing provider, nothing changed", { ...OPENAI }, OPENAI, "", { id: "p1" }],
    ["an existing provider, address changed", { ...OPENAI, baseUrl: " https://proxy.example/v1 " }, OPENAI, "", { id: null, format: "openai", baseUrl: "https://proxy.example/v1", apiKey: null }],
    ["an existing provider, format changed", { ...OPENAI, format: "anthropic" as const }, OPENAI, "", { id: null, format: "anthropic", baseUrl: "https://api.openai.com/v1", apiKey: null }],
    ["an existing provider, a key typed", { ...OPENAI }, OPENAI, " sk-new ", { id: null, format: "openai", baseUrl: "https://api.openai.com/v1", apiKey: "sk-new" }],
    ["a new provider", form({ baseUrl: "http://127.0.0.1:1/v1" }), null, "", { id: null, format: "openai", baseUrl: "http://127.0.0.1:1/v1", apiKey: null }],
  ])("model list request: %s", (_name, f, original, key, expected) => {
    expect(modelsRequest(f, original, key)).toEqual(expected);
  });

  it("chooses the first eight by sorted id only when nothing was chosen", () => {
    const loaded = Array.from({ length: 20 }, (_, i) => ({ id: `m${String(20 - i).padStart(2, "0")}` }));
    const first = afterLoad(loaded, []);
    expect(first.list.map((m) => m.id).slice(0, 3)).toEqual(["m01", "m02", "m03"]);
    expect(first.chosen.map((m) => m.id)).toEqual(["m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08"]);
    const kept = [{ id: "m05" }, { id: "x" }, { id: "m20" }];
    expect(afterLoad(loaded, kept).chosen).toEqual(kept);
    expect(afterLoad([{ id: "b" }, { id: "a" }], []).chosen.map((m) => m.id)).toEqual(["a", "b"]);
  });

  it.each([
    [{ name: " ", baseUrl: "ftp://x", models: [] }, "Укажите название"],
    [{ name: "Мой", baseUrl: "ftp://x", models: [] }, "Адрес должен начинаться с https:// или http://"],
    [{ name: "Мой", baseUrl: "api.example.com", models: [{ id: "m" }] }, "Адрес должен начинаться с https:// или http://"],
    [{ name: "Мой", baseUrl: " https://x ", models: [] }, "Добавьте хотя бы одну модель — загрузите список или впишите вручную"],
    [{ name: "Мой", baseUrl: "http://x", models: [{ id: "m" }] }, null],
  ])("checks %j first as %j", (p, expected) => {
    expect(providerProblem(form(p))).toBe(expected);
  });

  it.each([
    ["switched off", { enabled: false, hasKey: true, models: [{ id: "m" }], baseUrl: "https://api.openai.com/v1" }, "Выключен"],
    ["no key for a cloud service", { enabled: true, hasKey: false, models: [{ id: "m" }], baseUrl: "https://api.openai.com/v1" }, "Нужен ключ"],
    ["plain HTTP to this computer without a key", { enabled: true, hasKey: false, models: [{ id: "m" }], baseUrl: "http://127.0.0.1:8080/v1" }, "Готов"],
    ["local without models", { enabled: true, hasKey: false, models: [], baseUrl: "http://localhost:11434/v1" }, "Нет моделей"],
    ["a key and models", { enabled: true, hasKey: true, models: [{ id: "m" }], baseUrl: "https://x.example/v1" }, "Готов"],
  ])("status: %s", (_name, p, label) => {
    expect(providerStatus({ template: null, name: "x", ...p }).label).toBe(label);
  });

  it.each([
    [{ name: "Анна", balance: 1234.5 }, true, 2, "Анна · баланс 1\u00a0234,50 ₽ · 2 модели"],
    [{ login: "anna", balance: 10, billing_free: true }, true, 5, "anna · 5 моделей"],
    [{ name: "Анна", balance: 10 }, false, 1, "Анна · 1 модель"],
    [null, false, 0, "…"],
  ])("account line %j", (user, known, models, text) => {
    expect(accountLine(user, known, models)).toBe(text);
  });
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

const editorBox = () => q('[role="dialog"][aria-label="Провайдер"]');

async function open({ adding = false, scenario = {} as Record<string, unknown>, signedIn = false } = {}) {
  const f = await fresh();
  const { namedScenarios } = await import("../../src/bridge/mock/scenarios");
  f.mock.setScenario({
    ...namedScenarios(["providers"]),
    settings_get: { value: {} },
    settings_set: { value: null },
    auth_status: { value: { signedIn, user: signedIn ? { id: 1, name: "Анна" } : null, offline: false } },
    app_info: { value: { version: "0.1.39", platform: "linux", site: "https://kavra.example", shortcut: true, shortcutLabel: "Alt+Space", autostart: false } },
    open_site: { value: null },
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
        createElement(SettingsDialog, { request: { section: "models", adding }, onClose: () => {} }),
        createElement(Toaster),
      ),
    ),
  );
  await settle();
  const calls = (cmd: string) => f.mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, unknown>);
  return { ...f, calls };
}

const row = (id: string) => q(`.provider-row[data-provider="${id}"]`);
const editOf = async (id: string) => click(byText("button", "Изменить", row(id)!));
const field = (label: string) => q(`[aria-label="${label}"]`, editorBox()!) as HTMLInputElement;
const stripChannel = (args: Record<string, unknown>) => {
  const { reply: _reply, ...rest } = args;
  return rest;
};

describe("models section", () => {
  it("lists the providers with status, count, format and bare address", async () => {
    await open();
    expect(row("p-openai")?.textContent).toContain("Готов");
    expect(row("p-openai")?.textContent).toContain("2 модели · OpenAI · api.openai.com/v1");
    expect(row("p-local")?.textContent).toContain("Выключен");
  });

  it("shows a failing list in place", async () => {
    await open({ scenario: { providers_list: { error: "команда providers_list пока недоступна" } } });
    await act(async () => new Promise((r) => setTimeout(r, 1200)));
    await settle();
    expect(q(".place-error")?.textContent).toBe("Не удалось прочитать провайдеров: команда providers_list пока недоступна");
  });

  it("switches a provider off from its row without touching key or models", async () => {
    const s = await open();
    await click(q('[role="switch"][aria-label="Включить «OpenAI»"]'));
    const saved = s.calls("provider_save")[0] as { provider: { enabled: boolean; models: unknown[] }; apiKey: unknown };
    expect(saved.apiKey).toBeNull();
    expect(saved.provider.enabled).toBe(false);
    expect(saved.provider.models).toEqual([{ id: "gpt-4.1" }, { id: "gpt-4.1-mini" }]);
    expect(row("p-openai")?.textContent).toContain("Выключен");
  });

  it("edits with an empty key field: the stored key hint, apiKey null, the toast", async () => {
    const s = await open();
    await editOf("p-openai");
    expect(q(".provider-editor-title")?.textContent).toBe("Провайдер «OpenAI»");
    expect(field("Ключ API").placeholder).toBe("сохранён …7890 — оставьте пустым, чтобы не менять");
    expect((field("Формат API") as unknown as HTMLSelectElement).disabled).toBe(true);
    await click(byText("button", "Сохранить", editorBox()!));
    expect(s.calls("provider_save")[0].apiKey).toBeNull();
    expect(editorBox()).toBeNull();
    expect(q('[role="status"]')?.textContent).toBe("«OpenAI» подключён");
  });

  it("loads the list by id when nothing changed, by address and format after a change", async () => {
    const s = await open();
    await editOf("p-openai");
    await click(byText("button", "Загрузить список", editorBox()!));
    expect(stripChannel(s.calls("provider_models")[0])).toEqual({ id: "p-openai", format: null, baseUrl: null, apiKey: null });
    // The provider had models: its choice stays.
    expect(q(".provider-models", editorBox()!)?.textContent).toContain("Модели · выбрано 2");
    expect(field("Найти среди 20")).not.toBeNull();
    await type(field("Адрес (Base URL)"), "  https://proxy.example/v1 ");
    await click(byText("button", "Загрузить список", editorBox()!));
    expect(stripChannel(s.calls("provider_models")[1])).toEqual({ id: null, format: "openai", baseUrl: "https://proxy.example/v1", apiKey: null });
  });

  it("a new provider from «Свой адрес»: checks in order with no call, the first eight models, a typed key sent once and forgotten", async () => {
    const s = await open({ adding: true });
    expect(q(".provider-editor-title")?.textContent).toBe("Добавить провайдера");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Найти провайдера");
    await click(byText(".template-card span span", "Свой адрес")?.closest("button") ?? null);
    expect((field("Формат API") as unknown as HTMLSelectElement).disabled).toBe(false);
    const save = () => click(byText("button", "Добавить провайдера", editorBox()!));
    const error = () => q(".provider-error", editorBox()!)?.textContent ?? "";
    await type(field("Адрес (Base URL)"), "ftp://x");
    await save();
    expect(error()).toBe("Укажите название");
    await type(field("Название"), "Локальный");
    await save();
    expect(error()).toBe("Адрес должен начинаться с https:// или http://");
    await type(field("Адрес (Base URL)"), "http://127.0.0.1:9/v1");
    await save();
    expect(error()).toBe("Добавьте хотя бы одну модель — загрузите список или впишите вручную");
    expect(s.calls("provider_save")).toEqual([]);
    await type(field("Ключ API"), " sk-test-1234 ");
    await click(byText("button", "Загрузить список", editorBox()!));
    expect(stripChannel(s.calls("provider_models")[0])).toEqual({ id: null, format: "openai", baseUrl: "http://127.0.0.1:9/v1", apiKey: "sk-test-1234" });
    expect(all(".model-chip", editorBox()!).map((e) => e.textContent)).toEqual(
      ["model-01", "model-02", "model-03", "model-04", "model-05", "model-06", "model-07", "model-08"],
    );
    await type(field("Найти среди 20"), "MODEL-2");
    expect(all(".loaded-models label").map((e) => e.textContent)).toEqual(["model-20"]);
    await type(field("Найти среди 20"), "нет такой");
    expect(editorBox()?.textContent).toContain("Провайдер не вернул моделей — впишите id вручную");
    await save();
    const saved = s.calls("provider_save")[0] as { provider: { name: string; models: unknown[] }; apiKey: string };
    expect(saved.apiKey).toBe("sk-test-1234");
    expect(saved.provider.models).toHaveLength(8);
    expect(JSON.stringify(s.query.queryClient.getQueryCache().getAll().map((c) => [c.queryKey, c.state.data]))).not.toContain("sk-test-1234");
    expect(q('[role="status"]')?.textContent).toBe("«Локальный» подключён");
    // The new provider is local: ready without a key. Its editor shows an empty key field.
    const added = all(".provider-row").at(-1)!;
    expect(added.textContent).toContain("Готов");
    await click(byText("button", "Изменить", added));
    expect(field("Ключ API").value).toBe("");
  });

  it("a template fills the form and locks the format; manual ids are added once", async () => {
    await open({ adding: true });
    await click(byText(".template-card span span", "Anthropic")?.closest("button") ?? null);
    expect(field("Название").value).toBe("Anthropic");
    expect((field("Формат API") as unknown as HTMLSelectElement).value).toBe("anthropic");
    expect((field("Формат API") as unknown as HTMLSelectElement).disabled).toBe(true);
    await type(field("id модели вручную"), " claude-x ");
    await act(async () => void field("id модели вручную").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    await type(field("id модели вручную"), "claude-x");
    await click(byText("button", "Добавить", editorBox()!));
    expect(all(".model-chip", editorBox()!).map((e) => e.textContent)).toEqual(["claude-x"]);
    await click(byText("button", "К каталогу", editorBox()!) ?? q('[aria-label="К каталогу"]'));
    expect(q(".provider-catalogue")).not.toBeNull();
  });

  it("asks before deleting and deletes", async () => {
    const s = await open();
    await editOf("p-local");
    await click(byText("button", "Удалить", editorBox()!));
    await answerConfirm(false, "Удалить «Локальный» и его ключ?");
    expect(s.calls("provider_delete")).toEqual([]);
    // The question stood over the editor; the editor stays open.
    await click(byText("button", "Удалить", editorBox()!));
    await answerConfirm(true);
    expect(s.calls("provider_delete")).toEqual([{ id: "p-local" }]);
    expect(row("p-local")).toBeNull();
  });

  it("shows a save failure in the editor and keeps it open", async () => {
    await open({ scenario: { provider_save: { error: "в ключе недопустимые символы" } } });
    await editOf("p-openai");
    await click(byText("button", "Сохранить", editorBox()!));
    expect(q(".provider-error")?.textContent).toBe("в ключе недопустимые символы");
  });

  it("signed in: the account line and the billing page", async () => {
    const s = await open({
      signedIn: true,
      scenario: {
        api: (args: { path: string }) => {
          if (args.path === "/api/auth/me") return { status: 200, data: { user: { id: 1, name: "Анна", balance: 1234.5, billing_free: false } } };
          return { status: 200, data: { models: [{ id: "a", label: "A", kind: "chat", state: "ok" }, { id: "b", label: "B", kind: "chat", state: "ok" }] } };
        },
      },
    });
    expect(q(".account-line")?.textContent).toBe("Анна · баланс 1\u00a0234,50 ₽ · 2 модели");
    await click(byText("button", "Пополнить"));
    expect(s.calls("open_site")).toEqual([{ path: "/settings?tab=billing" }]);
  });
});
