import { describe, expect, it } from "vitest";
import { createShimBridge } from "../../src/bridge/shim";
import type { KavraShim } from "../../src/bridge/types";
import { fresh } from "./fresh";

describe("invokeReply", () => {
  const rows = [
    { name: "ok reply gives the value", answer: { value: { n: 1 } }, expected: { ok: { n: 1 } } },
    { name: "empty error text", answer: () => Promise.reject(""), expected: { error: "неизвестная ошибка" } },
    { name: "error text passes through", answer: { error: "нет сети" }, expected: { error: "нет сети" } },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { mock, invoke } = await fresh();
      mock.setScenario({ cmd: row.answer as never });
      const got = await invoke.invokeReply("cmd", { a: 1 }).then(
        (v) => ({ ok: v }),
        (e: Error) => ({ error: e.message }),
      );
      expect(got).toEqual(row.expected);
      expect(mock.calls[0]).toEqual({ cmd: "cmd", args: { a: 1, reply: { __channel: 1 } } });
    });
  }

  it("a rejected invocation gives its text", async () => {
    const { invoke } = await fresh();
    const bridge = (await import("../../src/bridge/current")).bridge;
    const original = bridge.invoke;
    bridge.invoke = () => Promise.reject("bad args");
    try {
      await expect(invoke.invokeReply("cmd")).rejects.toThrow("bad args");
    } finally {
      bridge.invoke = original;
    }
  });
});

describe("siteRequest", () => {
  const rows = [
    { name: "402 with an error text", answer: { value: { status: 402, data: { error: "x" } } }, message: "x", status: 402 },
    { name: "500 with a text body", answer: { value: { status: 500, data: "oops" } }, message: "Ошибка 500", status: 500 },
    { name: "400 with an empty error", answer: { value: { status: 400, data: { error: "" } } }, message: "Ошибка 400", status: 400 },
    { name: "api itself failing", answer: { error: "нет соединения" }, message: "нет соединения", status: 0 },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { mock, site } = await fresh();
      mock.setScenario({ api: row.answer });
      const err = await site.siteRequest("GET", "/api/models").catch((e: unknown) => e);
      expect(err).toBeInstanceOf(site.SiteError);
      expect(err).toMatchObject({ message: row.message, status: row.status });
    });
  }

  it("a success returns data and sends body null when not given", async () => {
    const { mock, site } = await fresh();
    mock.setScenario({ api: { value: { status: 200, data: { user: { id: "u" } } } } });
    await expect(site.siteRequest("GET", "/api/auth/me")).resolves.toEqual({ user: { id: "u" } });
    expect(mock.calls[0].args).toEqual({ method: "GET", path: "/api/auth/me", body: null, reply: { __channel: 1 } });
  });
});

describe("wrappers", () => {
  type Row = { name: string; call: (api: Awaited<ReturnType<typeof fresh>>["api"]) => Promise<unknown>; cmd: string; args: Record<string, unknown>; reply?: boolean };
  const rows: Row[] = [
    { name: "authApi.status", call: (a) => a.authApi.status(), cmd: "auth_status", args: {} },
    { name: "authApi.login", call: (a) => a.authApi.login(), cmd: "auth_login", args: {}, reply: true },
    { name: "authApi.cancel", call: (a) => a.authApi.cancel(), cmd: "auth_cancel", args: {} },
    { name: "authApi.logout", call: (a) => a.authApi.logout(), cmd: "auth_logout", args: {} },
    { name: "fileApi.pick", call: (a) => a.fileApi.pick(), cmd: "pick_files", args: {}, reply: true },
    { name: "fileApi.pickFolder", call: (a) => a.fileApi.pickFolder(), cmd: "pick_folder", args: {}, reply: true },
    { name: "fileApi.save", call: (a) => a.fileApi.save("/f/1", "a.png"), cmd: "save_file", args: { url: "/f/1", name: "a.png" }, reply: true },
    { name: "fileApi.saveText", call: (a) => a.fileApi.saveText("a.md", "t"), cmd: "save_text", args: { name: "a.md", text: "t" }, reply: true },
    { name: "fileApi.open", call: (a) => a.fileApi.open("/f/1", "a.png"), cmd: "open_file", args: { url: "/f/1", name: "a.png" }, reply: true },
    { name: "appApi.info", call: (a) => a.appApi.info(), cmd: "app_info", args: {} },
    { name: "appApi.ready", call: (a) => a.appApi.ready(), cmd: "ui_ready", args: {} },
    { name: "appApi.openExternal", call: (a) => a.appApi.openExternal("https://x"), cmd: "open_external", args: { url: "https://x" } },
    { name: "appApi.openSite", call: (a) => a.appApi.openSite("/pricing"), cmd: "open_site", args: { path: "/pricing" } },
    { name: "appApi.notify", call: (a) => a.appApi.notify("t"), cmd: "notify", args: { title: "t", body: null } },
    { name: "appApi.setShortcut", call: (a) => a.appApi.setShortcut(false), cmd: "set_shortcut", args: { enabled: false } },
    { name: "appApi.setAutostart", call: (a) => a.appApi.setAutostart(true), cmd: "set_autostart", args: { enabled: true } },
    { name: "appApi.checkUpdates", call: (a) => a.appApi.checkUpdates(), cmd: "check_updates", args: {}, reply: true },
    { name: "appApi.capture", call: (a) => a.appApi.capture(), cmd: "capture_screen", args: {}, reply: true },
    { name: "appApi.quickHide", call: (a) => a.appApi.quickHide(), cmd: "quick_hide", args: {} },
    { name: "appApi.quickResize", call: (a) => a.appApi.quickResize(120), cmd: "quick_resize", args: { height: 120 } },
    { name: "appApi.openInMain", call: (a) => a.appApi.openInMain("/c/x"), cmd: "open_in_main", args: { path: "/c/x" } },
    { name: "updateApi.status", call: (a) => a.updateApi.status(), cmd: "update_status", args: {} },
    { name: "updateApi.install", call: (a) => a.updateApi.install(), cmd: "update_install", args: {} },
    { name: "providerApi.list", call: (a) => a.providerApi.list(), cmd: "providers_list", args: {} },
    { name: "providerApi.save", call: (a) => a.providerApi.save({ id: "p" }), cmd: "provider_save", args: { provider: { id: "p" }, apiKey: null } },
    { name: "providerApi.remove", call: (a) => a.providerApi.remove("p"), cmd: "provider_delete", args: { id: "p" } },
    {
      name: "providerApi.models",
      call: (a) => a.providerApi.models({ id: "x" }),
      cmd: "provider_models",
      args: { id: "x", format: null, baseUrl: null, apiKey: null },
      reply: true,
    },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { mock, api } = await fresh();
      mock.setScenario({ [row.cmd]: { value: "done" } });
      await expect(row.call(api)).resolves.toBe("done");
      expect(mock.calls).toEqual([{ cmd: row.cmd, args: row.reply ? { ...row.args, reply: { __channel: 1 } } : row.args }]);
    });
  }

  it("notify swallows a failure; provider changes turn one into an Error", async () => {
    const { mock, api } = await fresh();
    mock.setScenario({ notify: { error: "пустой заголовок" }, provider_delete: { error: "нет такого провайдера" } });
    await expect(api.appApi.notify("")).resolves.toBeUndefined();
    await expect(api.providerApi.remove("p")).rejects.toThrow("нет такого провайдера");
  });

  it("event wrappers subscribe and unsubscribe", async () => {
    const { mock, api } = await fresh();
    const seen: unknown[] = [];
    const stop = api.onUiCommand((c) => seen.push(c));
    api.authApi.onWaiting((url) => seen.push(url));
    api.onQuickShown(() => seen.push("shown"));
    await mock.play([
      { event: "ui:command", payload: { name: "settings" } },
      { event: "auth:waiting", payload: { url: "https://x/login" } },
      { event: "quick:shown" },
    ]);
    stop();
    await mock.emit("ui:command", { name: "find" });
    expect(seen).toEqual([{ name: "settings" }, "https://x/login", "shown"]);
  });
});

describe("raw body and stream calls", () => {
  it("a raw body carries the encoded name and the fallback type", async () => {
    const { mock, invoke } = await fresh();
    mock.setScenario({ local_attachment_save: { value: { path: "/a" } } });
    const blob = new Blob([new Uint8Array([1, 2, 3])]);
    await invoke.invokeRaw("local_attachment_save", blob, "отчёт №1.pdf");
    expect(mock.calls[0].headers).toEqual({
      "x-name": "%D0%BE%D1%82%D1%87%D1%91%D1%82%20%E2%84%961.pdf",
      "x-mime": "application/octet-stream",
    });
    expect(mock.calls[0].args).toBe(blob);
  });

  it("stream events arrive on onEvent in order", async () => {
    const { mock, invoke } = await fresh();
    mock.setScenario({
      term_open: (args: { onEvent: never }) => {
        void mock.send(args.onEvent, { data: "a" });
        void mock.send(args.onEvent, { data: "b" });
        return "t1";
      },
    });
    const events: unknown[] = [];
    await expect(invoke.invokeStream("term_open", { cwd: "/" }, (e) => events.push(e))).resolves.toBe("t1");
    await mock.settled();
    expect(events).toEqual([{ data: "a" }, { data: "b" }]);
    expect(mock.calls[0].args).toEqual({ cwd: "/", onEvent: { __channel: 1 } });
  });

  it("an unscripted command rejects with a text naming it", async () => {
    const { invoke } = await fresh();
    await expect(invoke.invoke("fs_list")).rejects.toMatch("fs_list");
  });

  it("errorText of a string, an error and anything else", async () => {
    const { invoke } = await fresh();
    expect([invoke.errorText("a"), invoke.errorText(new Error("b")), invoke.errorText({})]).toEqual(["a", "b", "неизвестная ошибка"]);
  });
});

describe("the real bridge over window.__KAVRA__", () => {
  function fakeShim() {
    const seen: { cmd: string; args: unknown; options: unknown }[] = [];
    class Channel {
      static next = 7;
      id = Channel.next++;
      onmessage: ((m: unknown) => void) | null = null;
      toJSON() {
        return { __channel: this.id };
      }
    }
    const listeners: Record<string, (p: unknown) => void> = {};
    const shim = {
      invoke: (cmd: string, args?: unknown, options?: unknown) => {
        seen.push({ cmd, args, options });
        return cmd === "bad" ? Promise.reject("missing field `id`") : Promise.resolve({ cmd });
      },
      Channel,
      listen: (name: string, cb: (p: unknown) => void) => {
        listeners[name] = cb;
        return () => delete listeners[name];
      },
      window: { label: "main", setTheme: () => Promise.resolve() },
      onDragDrop: () => () => {},
      homeDir: () => Promise.resolve("/home/me"),
      convertFileSrc: (p: string) => "kavra-asset://localhost/" + encodeURIComponent(p),
    } as unknown as KavraShim;
    return { shim, seen, listeners };
  }

  it("passes arguments, headers and channels through unchanged", async () => {
    const { shim, seen } = fakeShim();
    const bridge = createShimBridge(() => shim);
    const reply = bridge.channel();
    const args = { a: [1, { b: null }], reply };
    const bytes = new Uint8Array([1]);
    await expect(bridge.invoke("x", args)).resolves.toEqual({ cmd: "x" });
    await bridge.invoke("raw", bytes, { headers: { "x-name": "a" } });
    expect(seen[0].args).toBe(args);
    expect(seen[0].options).toBeUndefined();
    expect(JSON.stringify(seen[0].args)).toBe('{"a":[1,{"b":null}],"reply":{"__channel":7}}');
    expect(seen[1]).toEqual({ cmd: "raw", args: bytes, options: { headers: { "x-name": "a" } } });
  });

  it("a rejection's string reaches errorText through invokeReply", async () => {
    const { invoke, errorText } = await import("../../src/lib/invoke");
    const { shim } = fakeShim();
    const bridge = createShimBridge(() => shim);
    const failure = await bridge.invoke("bad").catch((e: unknown) => e);
    expect(errorText(failure)).toBe("missing field `id`");
    expect(invoke).toBeTypeOf("function");
  });

  it("events reach the callback and unlisten ends them", () => {
    const { shim, listeners } = fakeShim();
    const bridge = createShimBridge(() => shim);
    const seen: unknown[] = [];
    const stop = bridge.listen("agent", (p) => seen.push(p));
    listeners.agent({ type: "delta" });
    stop();
    expect(seen).toEqual([{ type: "delta" }]);
    expect(listeners.agent).toBeUndefined();
  });

  it("without a shell every call fails with a readable text", async () => {
    const bridge = createShimBridge(() => undefined);
    await expect(bridge.invoke("app_info")).rejects.toBe("нет связи с приложением");
    expect(bridge.convertFileSrc("/a b")).toBe("kavra-asset://localhost/%2Fa%20b");
  });
});
