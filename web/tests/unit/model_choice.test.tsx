import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import { settle } from "./settle";
import type { ChatModelRef, ModelChoice } from "../../src/models/use_catalogue";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// Query results reach the components inside act, as React expects in tests.
notifyManager.setNotifyFunction((fn) => act(fn));

let root: Root | null = null;
let host: HTMLElement | null = null;

async function setup(opts: { setting?: string; chat?: ChatModelRef | null; save?: (s: string, id: string) => Promise<unknown>; failProviders?: boolean } = {}) {
  const f = await fresh();
  const { defaultScenario } = await import("../../src/bridge/mock/default_scenario");
  const { namedScenarios } = await import("../../src/bridge/mock/scenarios");
  const hook = await import("../../src/models/use_catalogue");
  f.mock.setScenario({
    ...defaultScenario,
    ...namedScenarios(["catalogue"]),
    settings_get: { value: { model: opts.setting ?? "" } },
    settings_set: { value: null },
    ...(opts.failProviders ? { providers_list: { error: "не удалось прочитать список провайдеров" } } : {}),
  });
  await f.settings.loadSettings();
  await f.auth.initAuth();
  const seen: { current: ModelChoice | null } = { current: null };
  function Probe() {
    seen.current = hook.useModelChoice(opts.chat ?? null, opts.save);
    return null;
  }
  host = document.createElement("div");
  root = createRoot(host);
  await act(async () => {
    root!.render(createElement(QueryClientProvider, { client: f.query.queryClient }, createElement(Probe)));
  });
  // Query results land outside React's own updates; each poll lets them render inside act.
  await settle(() => expect(seen.current?.catalogLoading).toBe(false));
  const choice = () => seen.current!;
  const run = async (fn: (c: ModelChoice) => void) => act(async () => fn(choice()));
  const settingsSets = () => f.mock.calls.filter((c) => c.cmd === "settings_set").map((c) => c.args);
  return { ...f, hook, choice, run, settingsSets };
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host = null;
});

describe("a chat's model choice", () => {
  it("a picture model is stored under its kind and leaves the chat-model setting alone", async () => {
    const t = await setup({ setting: "kavra:glm-5.3" });
    expect(t.choice().model?.key).toBe("kavra:glm-5.3");
    expect(t.choice().kinds).toEqual(["chat", "image", "video"]);
    const picture = t.choice().catalogue.media.find((e) => e.kind === "image")!;
    await t.run((c) => c.chooseModel(picture));
    expect(localStorage.getItem("kavra-model-image")).toBe("kavra:wan-image-3");
    expect(t.settings.getSettings().model).toBe("kavra:glm-5.3");
    expect(t.settingsSets()).toEqual([]);
    expect(t.choice().kind).toBe("image");
    expect(t.choice().models.map((e) => e.key)).toEqual(["kavra:wan-image-3"]);
  });

  it("a chat model goes into the setting and into an existing chat; a failed chat write is ignored", async () => {
    const save = vi.fn(() => Promise.reject(new Error("чат не найден — возможно, его удалили")));
    const t = await setup({ chat: { id: "c1", providerId: "kavra", model: "kimi-k3" }, save });
    expect(t.choice().model?.key).toBe("kavra:kimi-k3");
    const claude = t.choice().catalogue.byKey("p-anthropic:claude-sonnet-5")!;
    await t.run((c) => c.chooseModel(claude));
    expect(save).toHaveBeenCalledWith("p-anthropic", "claude-sonnet-5");
    expect(t.settingsSets()).toEqual([{ patch: { model: "p-anthropic:claude-sonnet-5" } }]);
    expect(t.choice().model?.key).toBe("p-anthropic:claude-sonnet-5");
  });

  it.each([
    { name: "a setting without a colon is a service model", setting: "deepseek-v4-pro", key: "kavra:deepseek-v4-pro" },
    { name: "an empty setting is the default model", setting: "", key: "kavra:qwen3.8-max" },
    { name: "a model no longer listed shows the default", setting: "kavra:gone-model", key: "kavra:qwen3.8-max" },
    { name: "a provider's model keeps its provider", setting: "p-local:deepseek-r1-distill", key: "p-local:deepseek-r1-distill" },
  ])("$name", async ({ setting, key }) => {
    const t = await setup({ setting });
    expect(t.choice().model?.key).toBe(key);
    expect(t.choice().kind).toBe("chat");
  });

  it("switching kinds lands on the last model of that kind, else the first, and back on the chat setting", async () => {
    localStorage.setItem("kavra-model-video", "kavra:no-such-video");
    const t = await setup({ setting: "kavra:glm-5.3" });
    await t.run((c) => c.chooseKind("video"));
    expect(t.choice().model?.key).toBe("kavra:wan-video-3");
    expect(localStorage.getItem("kavra-model-video")).toBe("kavra:wan-video-3");
    await t.run((c) => c.chooseKind("chat"));
    expect(t.choice().model?.key).toBe("kavra:glm-5.3");
    // Choosing the kind already shown changes nothing.
    const before = t.settingsSets().length;
    await t.run((c) => c.chooseKind("chat"));
    expect(t.settingsSets().length).toBe(before);
  });

  it("the star adds a key to the favourites and takes it out again", async () => {
    const t = await setup();
    await t.run(() => t.hook.toggleFavorite("kavra:glm-5.3"));
    await t.run(() => t.hook.toggleFavorite("kavra:kimi-k3"));
    await t.run(() => t.hook.toggleFavorite("kavra:glm-5.3"));
    expect(t.settingsSets()).toEqual([
      { patch: { favorites: ["kavra:glm-5.3"] } },
      { patch: { favorites: ["kavra:glm-5.3", "kavra:kimi-k3"] } },
      { patch: { favorites: ["kavra:kimi-k3"] } },
    ]);
  });

  it("a failing provider list leaves the service models usable", async () => {
    const t = await setup({ failProviders: true });
    const sources = new Set(t.choice().catalogue.entries.map((e) => e.source));
    expect([...sources]).toEqual(["kavra"]);
    expect(t.choice().model?.key).toBe("kavra:qwen3.8-max");
    expect(t.choice().noModels).toBe(false);
  });
});
