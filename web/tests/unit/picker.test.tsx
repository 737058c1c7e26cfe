import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import { buildCatalogue, type ModelEntry } from "../../src/models/catalogue";
import { CATALOGUE_MODELS, CATALOGUE_PROVIDERS } from "../../src/bridge/mock/scenarios/catalogue";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

const { entries } = buildCatalogue({ models: CATALOGUE_MODELS }, CATALOGUE_PROVIDERS);
const byKey = (key: string) => entries.find((e) => e.key === key)!;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

async function mount(current: ModelEntry, openCounter: number, onChange = vi.fn()) {
  const f = await fresh();
  f.mock.setScenario({ settings_get: { value: {} }, auth_status: { value: { signedIn: false, user: null, offline: false } } });
  await f.settings.loadSettings();
  await f.auth.initAuth();
  const { ModelPicker } = await import("../../src/models/picker");
  const host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
  const render = (counter: number) =>
    act(async () => {
      root!.render(
        createElement(
          QueryClientProvider,
          { client: f.query.queryClient },
          createElement(ModelPicker, { models: entries, current, onChange, onConnect: () => {}, openCounter: counter, compact: true }),
        ),
      );
    });
  await render(openCounter);
  return { render, onChange };
}

const panel = () => document.querySelector("[data-testid=model-picker]");

describe("model picker panel", () => {
  it("opens on every increase of the opening counter, not on mount", async () => {
    const t = await mount(byKey("kavra:glm-5.3"), 3);
    expect(panel()).toBeNull();
    await t.render(4);
    expect(panel()).not.toBeNull();
  });

  it("a provider's row and card show its name, id and that prices are the provider's", async () => {
    const t = await mount(byKey("p-anthropic:claude-haiku-5"), 0);
    await t.render(1);
    // The current model's source is the tab shown first.
    expect(document.querySelector("[role=tab][aria-selected=true]")?.textContent).toContain("Anthropic");
    const row = document.querySelector<HTMLElement>("[role=option][data-key='p-anthropic:claude-haiku-5']")!;
    expect(row.title).toBe("Anthropic · claude-haiku-5");
    expect(row.textContent).toContain("свой ключ");
    expect(document.querySelector("[data-testid=picker-card]")?.textContent).toContain("claude-haiku-5 · свой ключ: цены — у провайдера");
    // Signed out, no billing: provider rows keep no price column.
    expect(row.textContent).not.toMatch(/₽/);
    await act(async () => row.click());
    expect(t.onChange).toHaveBeenCalledWith(byKey("p-anthropic:claude-haiku-5"));
    expect(panel()).toBeNull();
  });
});

describe("before the catalogue answers", () => {
  it.each([
    { name: "the header's picker", compact: false, after: "Подключить модели" },
    { name: "the composer's pill", compact: true, after: null },
  ])("$name shows no «Модель» frame while loading, then what the answer says", async ({ compact, after }) => {
    const f = await fresh();
    f.mock.setScenario({ settings_get: { value: {} }, auth_status: { value: { signedIn: false, user: null, offline: false } } });
    await f.settings.loadSettings();
    await f.auth.initAuth();
    const { ModelPicker } = await import("../../src/models/picker");
    root = createRoot(document.body.appendChild(document.createElement("div")));
    const render = (loading: boolean) =>
      act(async () => {
        root!.render(
          createElement(
            QueryClientProvider,
            { client: f.query.queryClient },
            createElement(ModelPicker, { models: [], current: null, onChange: () => {}, onConnect: () => {}, loading, compact }),
          ),
        );
      });
    await render(true);
    expect(document.querySelector("button")).toBeNull();
    await render(false);
    expect(document.querySelector("button")?.textContent ?? null).toBe(after);
  });
});
