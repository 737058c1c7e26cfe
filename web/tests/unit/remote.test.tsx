import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import type { Scenario } from "../../src/bridge/mock/mock_bridge";

// The remote-folder dialog over the mock's remote targets.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.replaceChildren();
  localStorage.clear();
  vi.setSystemTime(new Date(2026, 5, 1, 12, 0, 0));
});

// Most cases are about the kinds' texts and lists, WSL among them: they run on a system that has
// WSL. Linux, which offers no WSL, has its own cases.
async function mount({ scenario = {} as Scenario, last = undefined as string | undefined, platform = "windows" } = {}) {
  if (last !== undefined) localStorage.setItem("kavra-remote-last", last);
  const f = await fresh();
  const scenarios = await import("../../src/bridge/mock/scenarios");
  f.mock.setScenario({ ...scenarios.namedScenarios(["remote"]), app_info: { value: { version: "0.1.39", platform, site: "https://kavra.example" } }, ...scenario });
  const dialog = await import("../../src/remote/remote_dialog");
  root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () => {
    root!.render(createElement(QueryClientProvider, { client: f.query.queryClient }, createElement(dialog.RemoteFolderDialogHost)));
  });
  const settle = async () => {
    for (let i = 0; i < 4; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
  };
  const open = async () => {
    let result: Promise<string | null> = Promise.resolve(null);
    await act(async () => {
      result = dialog.openRemoteFolder();
    });
    await settle();
    // Wrapped, or awaiting the opening would wait for the dialog's answer.
    return { result };
  };
  const field = (label: string) =>
    [...document.querySelectorAll("label")].find((l) => l.firstChild?.textContent === label)?.querySelector("input") as HTMLInputElement;
  const inputs = () => [...document.querySelectorAll(".remote-dialog input")] as HTMLInputElement[];
  const type = async (input: HTMLInputElement, value: string) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    await act(async () => {
      setter.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const button = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name) as HTMLButtonElement;
  const kind = (name: string) => [...document.querySelectorAll("[role=radio]")].find((b) => b.textContent === name) as HTMLButtonElement;
  const click = async (el: HTMLElement) => {
    await act(async () => el.click());
    await settle();
  };
  const calls = (cmd: string) => f.mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, unknown>);
  /** The commands sent, without the one look at the system that decides the kinds. */
  const sent = () => f.mock.calls.map((c) => c.cmd).filter((c) => c !== "app_info");
  const text = (selector: string) => document.querySelector(selector)?.textContent ?? null;
  const isOpen = () => document.querySelector(".remote-dialog") !== null;
  return { ...f, dialog, open, field, inputs, type, button, kind, click, calls, sent, text, isOpen, settle };
}

const stored = () => JSON.parse(localStorage.getItem("kavra-remote-last") ?? "null");

describe("remembered choice", () => {
  it.each([
    ["nothing", undefined, "Сервер (SSH)", "", "~"],
    ["a wsl choice", JSON.stringify({ kind: "wsl", target: "Ubuntu", path: "/app" }), "WSL", "Ubuntu", "/app"],
    ["an unknown kind", JSON.stringify({ kind: "ftp", target: "box", path: "" }), "Сервер (SSH)", "box", "~"],
    ["text that is not JSON", "{kind: docker", "Сервер (SSH)", "", "~"],
    ["a list", JSON.stringify(["docker"]), "Сервер (SSH)", "", "~"],
  ])("%s opens with kind %s, target %j, path %j", async (_name, last, kind, target, path) => {
    const r = await mount({ last });
    await r.open();
    expect(document.querySelector("[role=radio][aria-checked=true]")?.textContent).toBe(kind);
    expect(r.inputs().map((i) => i.value)).toEqual([target, path]);
  });
});

describe("the kinds offered", () => {
  it.each([
    ["linux", ["Сервер (SSH)", "Контейнер Docker"]],
    ["windows", ["Сервер (SSH)", "Контейнер Docker", "WSL"]],
  ])("on %s: %j", async (platform, kinds) => {
    const r = await mount({ platform });
    await r.open();
    expect([...document.querySelectorAll("[role=radio]")].map((b) => b.textContent)).toEqual(kinds);
  });

  it("on Linux the Docker kind asks for the Docker service and access to it, as the program's own Docker errors do", async () => {
    const r = await mount({ platform: "linux" });
    await r.open();
    await r.click(r.kind("Контейнер Docker"));
    expect(r.text(".remote-explain")).toBe(
      "Агент будет работать внутри запущенного контейнера: команды, файлы, git и терминал — там. Нужна запущенная служба Docker (sudo systemctl start docker) и доступ к ней у вашего пользователя (группа docker).",
    );
  });

  it("on Linux a remembered WSL choice opens as a fresh SSH one, and no distribution list is asked for", async () => {
    const r = await mount({ platform: "linux", last: JSON.stringify({ kind: "wsl", target: "Ubuntu", path: "/app" }) });
    await r.open();
    expect(document.querySelector("[role=radio][aria-checked=true]")?.textContent).toBe("Сервер (SSH)");
    expect(r.inputs().map((i) => i.value)).toEqual(["", "~"]);
    expect(r.sent()).toEqual(["ssh_hosts"]);
  });
});

describe("lists of targets", () => {
  it("eight ssh hosts show six names and an ellipsis, and feed the suggestions", async () => {
    const r = await mount();
    await r.open();
    expect(r.text(".remote-names")).toBe("Сервера из ~/.ssh/config: prod, stage, build, db-1, db-2, gpu…");
    expect([...document.querySelectorAll("#remote-targets option")].map((o) => (o as HTMLOptionElement).value)).toHaveLength(8);
  });

  it.each([
    ["Контейнер Docker", "docker_containers", "Запущенных контейнеров не видно — служба Docker не запущена, нет доступа к ней или контейнеров нет."],
    ["WSL", "wsl_distros", "Дистрибутивов WSL не видно — установите: wsl --install (в Терминале Windows)."],
  ])("%s with an empty list explains why", async (kind, cmd, line) => {
    const r = await mount({ scenario: { [cmd]: { value: [] } } });
    await r.open();
    await r.click(r.kind(kind));
    expect(r.text(".remote-names")).toBe(line);
    expect(r.field(kind === "WSL" ? "Дистрибутив" : "Контейнер").placeholder).toBe(kind === "WSL" ? "Ubuntu или user@Ubuntu" : "имя контейнера из docker ps");
  });

  it("only the current kind's list is asked for, and the ssh list is reused within a minute", async () => {
    const r = await mount();
    await r.open();
    await r.click(r.kind("WSL"));
    await r.click(r.kind("Сервер (SSH)"));
    expect(r.sent()).toEqual(["ssh_hosts", "wsl_distros"]);
  });

  it.each([
    ["ssh", "ssh_hosts", 60],
    ["docker", "docker_containers", 5],
    ["wsl", "wsl_distros", 30],
  ])("the %s list is reused for %i seconds and asked again after", async (kind, cmd, seconds) => {
    const r = await mount({ last: JSON.stringify({ kind }) });
    const reopen = async (afterMs: number) => {
      vi.setSystemTime(new Date(Date.now() + afterMs));
      await r.open();
      await r.click(r.button("Отмена"));
    };
    await reopen(0);
    await reopen(seconds * 1000 - 1000);
    expect(r.calls(cmd)).toHaveLength(1);
    await reopen(2000);
    expect(r.calls(cmd)).toHaveLength(2);
    // Nothing is asked while the dialog is closed.
    await act(async () => new Promise((ok) => setTimeout(ok, 20)));
    expect(r.sent()).toEqual([cmd, cmd]);
  });

  it("a failed list shows no line", async () => {
    const r = await mount({ scenario: { ssh_hosts: { error: "нет ~/.ssh/config" } } });
    await r.open();
    expect(r.text(".remote-names")).toBeNull();
  });
});

describe("connecting", () => {
  it("an empty path is checked as ~ and remembered empty; the request settles with the project address", async () => {
    const r = await mount();
    const { result } = await r.open();
    await r.type(r.inputs()[0], "  prod ");
    await r.type(r.inputs()[1], "  ");
    await r.click(r.button("Подключиться"));
    expect(r.calls("remote_check")).toEqual([{ kind: "ssh", target: "prod", path: "~" }]);
    expect(await result).toBe("ssh://prod/home/anna");
    expect(stored()).toEqual({ kind: "ssh", target: "prod", path: "" });
    expect(r.isOpen()).toBe(false);
  });

  it("Enter in the path field connects; with an empty target nothing is checked", async () => {
    const r = await mount();
    await r.open();
    const enter = async (input: HTMLInputElement) => {
      await act(async () => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
      await r.settle();
    };
    await r.type(r.inputs()[0], "   ");
    await enter(r.inputs()[1]);
    expect(r.calls("remote_check")).toEqual([]);
    expect(r.button("Подключиться").disabled).toBe(true);
    await r.type(r.inputs()[0], "db-1");
    await r.type(r.inputs()[1], "/srv/app");
    await enter(r.inputs()[1]);
    expect(r.calls("remote_check")).toEqual([{ kind: "ssh", target: "db-1", path: "/srv/app" }]);
  });

  it("a failed check shows its text in the red box, stores nothing and keeps the dialog", async () => {
    const r = await mount();
    let settled = false;
    void (await r.open()).result.then(() => (settled = true));
    await r.type(r.inputs()[0], "нет-ключа");
    await r.click(r.button("Подключиться"));
    expect(r.text(".remote-error")).toBe("сервер нет-ключа не принял ключ SSH — добавьте его в ssh-agent или в ~/.ssh/config");
    expect(localStorage.getItem("kavra-remote-last")).toBeNull();
    expect(r.isOpen()).toBe(true);
    expect(settled).toBe(false);
    expect(r.button("Подключиться").disabled).toBe(false);
    // Another kind clears the target and the error.
    await r.click(r.kind("Контейнер Docker"));
    expect(r.inputs()[0].value).toBe("");
    expect(r.text(".remote-error")).toBeNull();
  });

  it("an answer without an address is a failure, not a folder", async () => {
    const r = await mount({ scenario: { remote_check: { value: { path: "/srv" } } } });
    await r.open();
    await r.type(r.inputs()[0], "prod");
    await r.click(r.button("Подключиться"));
    expect(r.text(".remote-error")).toBe("проверка папки не вернула её адрес");
    expect(localStorage.getItem("kavra-remote-last")).toBeNull();
  });

  it("while a check runs the button spins and a second press checks nothing more", async () => {
    let release: (v: unknown) => void = () => {};
    const r = await mount({ scenario: { remote_check: () => new Promise((ok) => (release = ok)) } });
    const { result } = await r.open();
    await r.type(r.inputs()[0], "prod");
    await r.click(r.button("Подключиться"));
    expect(r.button("Подключиться").disabled).toBe(true);
    expect(r.button("Подключиться").querySelector(".animate-spin")).not.toBeNull();
    await r.click(r.button("Подключиться"));
    expect(r.calls("remote_check")).toHaveLength(1);
    await act(async () => release({ url: "ssh://prod/srv" }));
    expect(await result).toBe("ssh://prod/srv");
  });
});

describe("the pending request", () => {
  it("a second call settles the first with null and keeps the dialog with what was typed", async () => {
    const r = await mount();
    const { result: first } = await r.open();
    await r.type(r.inputs()[0], "stage");
    const { result: second } = await r.open();
    expect(await first).toBeNull();
    expect(r.isOpen()).toBe(true);
    expect(r.inputs()[0].value).toBe("stage");
    await r.click(r.button("Подключиться"));
    expect(await second).toBe("ssh://stage/home/anna");
  });

  it.each([
    ["«Отмена»", (r: Awaited<ReturnType<typeof mount>>) => r.click(r.button("Отмена"))],
    ["Escape", async () => act(async () => void document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })))],
    ["the close button", (r: Awaited<ReturnType<typeof mount>>) => r.click(document.querySelector('button[aria-label="Закрыть"]') as HTMLElement)],
  ])("%s settles with null and closes", async (_name, close) => {
    const r = await mount();
    const { result } = await r.open();
    await close(r);
    expect(await result).toBeNull();
    expect(r.isOpen()).toBe(false);
    expect(r.calls("remote_check")).toEqual([]);
  });

  it("the texts follow the kind", async () => {
    const r = await mount();
    await r.open();
    expect(r.text(".dialog-panel h2")).toBe("Папка на сервере или в контейнере");
    expect(r.text(".remote-explain")).toMatch(/^Агент будет выполнять команды и править файлы на сервере;/);
    expect(r.field("Папка на сервере").placeholder).toBe("~/project или /srv/app");
    await r.click(r.kind("WSL"));
    expect(r.text(".remote-explain")).toMatch(/^Агент будет работать в Linux внутри Windows \(WSL\)/);
    expect(r.field("Папка в WSL").placeholder).toBe("/app или ~");
    expect(r.text(".remote-names")).toBe("Дистрибутивы: Ubuntu, Debian");
  });
});
