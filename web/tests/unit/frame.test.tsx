import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { chatViewStandIn, mountFrame, standIn, unmount } from "./frame_harness";
import { trackObjectUrls } from "./object_urls";

vi.mock("../../src/chatview/chat_view", () => chatViewStandIn());

afterEach(() => {
  unmount();
  localStorage.clear();
});

const CHATS = [
  { id: "a", title: "Отчёт", cwd: "/home/user/proj", updatedAt: 30 },
  { id: "b", title: "План", updatedAt: 20 },
  { id: "c", title: "", cwd: "/home/user/site", updatedAt: 10 },
];

describe("start-up", () => {
  it("listens for UI commands before it reports ready, then opens the path the back end kept", async () => {
    const v = await mountFrame({
      chats: CHATS,
      scenario: {
        ui_ready: async (_args: unknown, mock) => {
          // A menu command sent while the page starts must not be lost.
          await mock.emit("ui:command", { name: "settings" });
          return "/c/b";
        },
      },
    });
    expect(v.calls("ui_ready")).toHaveLength(1);
    expect(v.settingsRequest()).toEqual({ section: "general", adding: false });
    expect(v.shown()).toBe("b");
  });

  it("an unknown command, a path it does not know and payloads of the wrong shape change nothing", async () => {
    const v = await mountFrame({ chats: CHATS });
    const mounts = standIn.mounts.length;
    for (const payload of [{ name: "explode" }, { name: "open", path: "/help" }, { name: "open" }, { name: 5 }, null, "new-chat"]) {
      await act(async () => v.mock.emit("ui:command", payload));
    }
    await v.settle();
    expect(standIn.mounts.length).toBe(mounts);
    expect(v.settingsRequest()).toBeNull();
    await act(async () => v.mock.emit("ui:command", { name: "open", path: "/l/c" }));
    await v.settle();
    expect(v.shown()).toBe("c");
  });

  it("«chats:changed» invalidates the cached chat lists: the sidebar's list is read again", async () => {
    const v = await mountFrame({ chats: CHATS });
    await v.query.queryClient.fetchQuery({ queryKey: ["local-chats", "отч"], queryFn: () => [] });
    const reads = v.calls("local_chats_list").length;
    expect(reads).toBeGreaterThan(0);
    v.hooks.chats.change("c", { archived: true, title: "Сайт" });
    await act(async () => v.mock.emit("chats:changed", 1));
    await v.settle();
    expect(v.calls("local_chats_list").length).toBe(reads + 1);
    expect(v.query.queryClient.getQueryData<{ id: string; archived?: boolean }[]>(["local-chats", ""])?.find((c) => c.id === "c")?.archived).toBe(true);
    // A search list that nothing shows now is read again when it is next used.
    expect(v.query.queryClient.getQueryState(["local-chats", "отч"])?.isInvalidated).toBe(true);
  });

  it("a chat another window saved is read anew, title and list included; this page's own saves are not", async () => {
    const v = await mountFrame({ chats: CHATS });
    v.hooks.chats.put({ id: "q1", title: "", updatedAt: 40, messages: [] });
    await act(async () => v.mock.emit("ui:command", { name: "open", path: "/c/q1" }));
    await v.settle();
    expect(v.shown()).toBe("q1");
    // The chat view's reading of the chat (the view itself is a stand-in here).
    const { localChatQuery } = await import("../../src/chat/chat_api");
    const { QueryObserver } = await import("@tanstack/react-query");
    const stop = new QueryObserver(v.query.queryClient, localChatQuery("q1")).subscribe(() => {});
    await v.settle();
    // The quick window names the chat once its answer is in.
    v.hooks.chats.change("q1", { title: "Погода в Казани" });
    const reads = v.calls("local_chat_get").length;
    await act(async () => v.mock.emit("chat:saved", { id: "q1", window: "main" }));
    await v.settle();
    expect(v.calls("local_chat_get").length).toBe(reads);
    await act(async () => v.mock.emit("chat:saved", { id: "q1", window: "quick" }));
    await v.settle();
    expect(v.query.queryClient.getQueryData<{ title: string }>(["local-chat", "q1"])?.title).toBe("Погода в Казани");
    expect(v.query.queryClient.getQueryData<{ id: string; title: string }[]>(["local-chats", ""])?.find((c) => c.id === "q1")?.title).toBe(
      "Погода в Казани",
    );
    stop();
  });

  it("a chat opened from outside that the cached list lacks is read into the list, so that back finds it", async () => {
    const v = await mountFrame({ chats: CHATS });
    await v.open("/c/a");
    // Written by the quick window after this page read its list.
    v.hooks.chats.put({ id: "q1", title: "Быстрый вопрос", updatedAt: 40, messages: [] });
    await act(async () => v.mock.emit("ui:command", { name: "open", path: "/c/q1" }));
    await v.settle();
    expect(v.shown()).toBe("q1");
    expect(document.querySelector(".sidebar")?.textContent).toContain("Быстрый вопрос");
    await v.run("new-chat");
    await v.run("back");
    expect(v.shown()).toBe("q1");
    // A chat the list already holds reads nothing again.
    const reads = v.calls("local_chats_list").length;
    await v.open("/c/b");
    expect(v.calls("local_chats_list").length).toBe(reads);
  });

  it("a deleted chat on screen gives way to a new chat, and its draft goes", async () => {
    const v = await mountFrame({ chats: CHATS, scenario: { local_chat_delete: { value: null } } });
    await v.open("/c/a");
    localStorage.setItem("kavra-drafts", JSON.stringify({ a: { text: "черновик", files: [], at: Date.now() }, b: { text: "другой", files: [], at: Date.now() } }));
    const { chatApi } = await import("../../src/chat/chat_api");
    await act(async () => chatApi.remove("a"));
    await v.settle();
    expect(v.shown()).toBeNull();
    expect(Object.keys(JSON.parse(localStorage.getItem("kavra-drafts")!))).toEqual(["b"]);
    // The view's own report of the deletion opens no second new chat.
    const mounts = standIn.mounts.length;
    await act(async () => standIn.props!.onDeleted("a"));
    expect(standIn.mounts.length).toBe(mounts);
  });

  it("a deleted chat's draft lets its pasted pictures go; another chat's keeps them", async () => {
    const urls = trackObjectUrls();
    const v = await mountFrame({ chats: CHATS, scenario: { local_chat_delete: { value: null } } });
    await v.open("/c/b");
    const { saveDraft } = await import("../../src/composer/drafts");
    const { pastedFile } = await import("../../src/composer/attachments");
    const picture = () => pastedFile(new File(["png"], "снимок.png", { type: "image/png" }));
    saveDraft("a", "", [picture(), picture()]);
    saveDraft("c", "", [picture()]);
    const { chatApi } = await import("../../src/chat/chat_api");
    await act(async () => chatApi.remove("a"));
    await v.settle();
    expect(urls.released).toEqual(urls.made.slice(0, 2));
  });
});

describe("routes", () => {
  it.each([
    ["/c/abc", { chat: "abc" }],
    ["/l/abc", { chat: "abc" }],
    ["/settings/models", { settings: "models" }],
    ["/settings?memory", { settings: "memory" }],
    ["/settings", { settings: "general" }],
    ["/?x", { chat: null }],
    ["/help", {}],
  ])("openPath %s", async (path, want) => {
    const v = await mountFrame();
    await v.open("/c/start");
    const mounts = standIn.mounts.length;
    await v.open(path);
    if ("chat" in want) {
      expect(v.shown()).toBe(want.chat);
      expect(standIn.mounts.length).toBe(mounts + 1);
    } else {
      expect(v.shown()).toBe("start");
      expect(standIn.mounts.length).toBe(mounts);
    }
    expect(v.settingsRequest()?.section).toBe("settings" in want ? want.settings : undefined);
  });

  it("connecting a model opens the models section for adding", async () => {
    const v = await mountFrame();
    await act(async () => standIn.props!.onConnect());
    expect(v.settingsRequest()).toEqual({ section: "models", adding: true });
  });
});

describe("history", () => {
  it("51 openings keep the last 50: going back stops at the second", async () => {
    const v = await mountFrame({ chats: Array.from({ length: 51 }, (_, i) => ({ id: `c${i + 1}`, updatedAt: i + 1 })) });
    for (let i = 1; i <= 51; i++) await act(async () => v.frame.openPath(`/c/c${i}`));
    await v.settle();
    for (let i = 0; i < 60; i++) await act(async () => v.frame.runUiCommand({ name: "back" }));
    await v.settle();
    expect(v.shown()).toBe("c2");
    await v.press("BracketRight", { ctrl: true });
    expect(v.shown()).toBe("c3");
  });

  it("back skips a chat deleted meanwhile; back at the first entry does nothing", async () => {
    const v = await mountFrame({ chats: CHATS });
    for (const id of ["a", "b", "c"]) await v.open(`/c/${id}`);
    v.hooks.chats.remove("b");
    // Deleted elsewhere: the write invalidates the lists, and the sidebar reads its list again.
    await act(async () => v.query.queryClient.invalidateQueries({ queryKey: ["local-chats"] }));
    await v.settle();
    expect(v.query.queryClient.getQueryData<{ id: string }[]>(["local-chats", ""])?.map((c) => c.id)).toEqual(["a", "c"]);
    await v.run("back");
    expect(v.shown()).toBe("a");
    await v.run("back");
    expect(v.shown()).toBeNull();
    const mounts = standIn.mounts.length;
    await v.run("back");
    expect(standIn.mounts.length).toBe(mounts);
    await v.run("forward");
    expect(v.shown()).toBe("a");
  });

  it("a new chat that gets its id keeps its view, and back and forward find it under that id", async () => {
    const v = await mountFrame({ chats: [{ id: "x", updatedAt: 5 }] });
    const mounts = standIn.mounts.length;
    // The view has saved the chat, which invalidates the lists, before it reports it.
    v.hooks.chats.put({ id: "n1", title: "Новый", updatedAt: 10, messages: [] });
    await act(async () => v.query.queryClient.invalidateQueries({ queryKey: ["local-chats"] }));
    await act(async () => standIn.props!.onCreated("n1"));
    expect(v.shown()).toBe("n1");
    expect(standIn.mounts.length).toBe(mounts);
    await v.open("/c/x");
    await v.run("back");
    expect(v.shown()).toBe("n1");
  });
});

describe("keyboard", () => {
  it("Ctrl+Shift+2 takes a screenshot in the chat view, even when a field stops the key's way up", async () => {
    const v = await mountFrame();
    const field = document.createElement("textarea");
    field.addEventListener("keydown", (e) => e.stopPropagation());
    document.body.append(field);
    const e = await v.press("Digit2", { ctrl: true, shift: true }, field);
    expect(standIn.calls).toContain("screenshot");
    expect(e.defaultPrevented).toBe(true);
  });

  it("a binding set to nothing leaves Ctrl+F to the page", async () => {
    const v = await mountFrame({ settings: { keybindings: { find: "" } } });
    const e = await v.press("KeyF", { ctrl: true });
    expect(standIn.calls).not.toContain("find");
    expect(e.defaultPrevented).toBe(false);
  });

  it.each([
    ["KeyN", {}, "new chat"],
    ["KeyO", { ctrl: true }, "attach"],
    ["KeyF", { ctrl: true }, "find"],
    ["KeyB", { ctrl: true, alt: true }, "toggleChanges"],
  ])("%s %o reaches the chat view as %s", async (code, mods, want) => {
    const v = await mountFrame();
    await v.open("/c/a");
    await v.press(code, mods);
    if (want === "new chat") expect(v.shown()).toBe("a");
    else expect(standIn.calls).toContain(want);
  });

  it("zoom-in at 1 then zoom-out patch 1.1 then 1; zoom-in at 1.6 patches 1.7 and the page keeps 1.6", async () => {
    const v = await mountFrame();
    await v.press("Equal", { ctrl: true });
    await v.press("Minus", { ctrl: true });
    expect(v.patches).toEqual([{ zoom: 1.1 }, { zoom: 1 }]);
    unmount();
    const w = await mountFrame({ settings: { zoom: 1.6 } });
    await w.press("Equal", { ctrl: true });
    expect(w.patches).toEqual([{ zoom: 1.7 }]);
    expect(w.settings.getSettings().zoom).toBe(1.6);
    await w.press("Digit0", { ctrl: true });
    expect(w.patches.at(-1)).toEqual({ zoom: 1 });
  });
});

describe("layout", () => {
  const inRow = () => document.querySelector(".frame > .sidebar") !== null;
  const drawer = () => document.querySelector(".drawer .sidebar") !== null;

  it("1000 pixels with the pane open: the sidebar leaves the row and opens as a drawer", async () => {
    const v = await mountFrame({ width: 1000 });
    expect(inRow()).toBe(true);
    await act(async () => standIn.props!.onPaneChange(true));
    expect(inRow()).toBe(false);
    const show = document.querySelector<HTMLButtonElement>('[aria-label="Показать боковую панель"]')!;
    expect(show.title).toBe("Показать панель (Ctrl+\\)");
    expect(document.querySelector<HTMLButtonElement>('[aria-label="Новый чат"]')!.title).toBe("Новый чат (Ctrl+N)");
    await act(async () => show.click());
    expect(drawer()).toBe(true);
    expect(v.patches).toEqual([]);
    // A click on the dimmed page closes it; so does a wide window.
    await act(async () => document.querySelector(".drawer-overlay")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(drawer()).toBe(false);
    await v.run("toggle-sidebar");
    expect(drawer()).toBe(true);
    await v.resize(1200);
    expect(drawer()).toBe(false);
    expect(inRow()).toBe(true);
  });

  it("toggle-sidebar in a wide window hides the sidebar and saves it", async () => {
    const v = await mountFrame({ width: 1000 });
    await v.run("toggle-sidebar");
    expect(v.patches).toEqual([{ sidebar: false }]);
    expect(inRow()).toBe(false);
    expect(drawer()).toBe(false);
    await v.press("Backslash", { ctrl: true });
    expect(v.patches.at(-1)).toEqual({ sidebar: true });
    expect(inRow()).toBe(true);
  });

  it("opening a chat from the drawer closes it", async () => {
    const v = await mountFrame({ width: 700 });
    await v.run("toggle-sidebar");
    expect(drawer()).toBe(true);
    await v.open("/c/a");
    expect(drawer()).toBe(false);
  });
});

describe("badge and focus", () => {
  const waitingRun = (chatId: string) => ({ chatId, msgId: `m-${chatId}`, state: { asks: [{ id: "q1", tool: "Bash", input: {} }] } });
  const badges = (v: Awaited<ReturnType<typeof mountFrame>>) =>
    v.mock.windowCalls.filter((c) => c.method === "setBadgeCount").map((c) => c.args[0]);

  it("two chats waiting set the badge to 2; none clears it", async () => {
    const v = await mountFrame({ scenario: { agent_runs: { value: [waitingRun("a"), waitingRun("b")] } } });
    expect(badges(v)).toEqual([null]);
    await act(async () => v.runs.runStore().init());
    await v.settle(50);
    expect(badges(v)).toEqual([null, 2]);
    await act(async () => v.mock.emit("agent", { type: "answered", chatId: "a", msgId: "m-a", id: "q1" }));
    await act(async () => v.mock.emit("agent", { type: "answered", chatId: "b", msgId: "m-b", id: "q1" }));
    await v.settle(50);
    expect(badges(v).at(-1)).toBe(null);
  });

  it.each([
    [119_999, "a"],
    [120_000, "x"],
  ])("focus %i ms after a notification opens %s", async (after, want) => {
    const v = await mountFrame({ chats: CHATS });
    await v.open("/c/x");
    v.runs.runStore().notify("a", "Ответ готов · Отчёт", "готово");
    await v.settle(0);
    await act(async () => void (await vi.advanceTimersByTimeAsync(after)));
    await act(async () => v.mock.focus(true));
    await v.settle();
    expect(v.shown()).toBe(want);
  });
});

describe("command centre", () => {
  const open = async (v: Awaited<ReturnType<typeof mountFrame>>) => {
    await v.press("KeyK", { ctrl: true });
    expect(v.centreInput()).not.toBeNull();
  };
  const toTab = async (v: Awaited<ReturnType<typeof mountFrame>>, title: string) => {
    for (let i = 0; i < 4 && document.querySelector('[role="tab"][aria-selected="true"]')?.textContent !== title; i++) await v.keyIn("Tab");
  };

  it("an empty query on «Всё»: eight actions, then the recent chats", async () => {
    const v = await mountFrame({ chats: CHATS });
    await open(v);
    const titles = v.items();
    expect(v.sections()).toEqual(["Действия", "Недавние чаты"]);
    expect(titles.slice(0, 8)).toEqual([
      "Новый чат",
      "Открыть папку проекта…",
      "Открыть папку на сервере (SSH) или в контейнере Docker…",
      "Терминал",
      "Найти в чате",
      "Изменения и файлы проекта",
      "Боковая панель",
      "Режим: спрашивать перед действиями",
    ]);
    expect(titles.slice(8)).toEqual(["Отчёт", "План", "Новый чат"]);
    expect([...document.querySelectorAll(".centre-detail")].map((e) => e.textContent)).toEqual(["proj", "site"]);
    expect(document.querySelector(".centre-hint")?.textContent).toBe("Ctrl+N");
    expect(v.text()).toContain("↑↓ выбрать");
    // Typing narrows to at most six actions and names the chats' section plainly.
    await v.type("режим");
    expect(v.items()).toEqual([
      "Режим: спрашивать перед действиями",
      "Режим: правки сами",
      "Режим: сам, спросит при риске",
      "Режим: без вопросов",
      "Режим: только план",
      "Настройки агента",
    ]);
    await v.type("а");
    expect(document.querySelectorAll('.centre-item[data-kind="action"]')).toHaveLength(6);
    expect(v.sections()).toContain("Чаты");
  });

  it("files: one letter asks for two and calls nothing; «ma» twice within 10 s is one search", async () => {
    const v = await mountFrame();
    await act(async () => standIn.props!.onNewChat("/home/user/proj"));
    await v.settle();
    await open(v);
    await toTab(v, "Файлы");
    await v.type("m");
    expect(v.text()).toContain("Наберите хотя бы две буквы имени файла");
    expect(v.calls("fs_find")).toEqual([]);
    await v.type("ma");
    expect(v.calls("fs_find")).toEqual([{ root: "/home/user/proj", query: "ma", limit: 30 }]);
    expect(v.items()[0]).toBe("main.rs");
    await v.keyIn("Escape");
    expect(v.centreInput()).toBeNull();
    await act(async () => void (await vi.advanceTimersByTimeAsync(5_000)));
    await open(v);
    // The tab chosen last is kept; the field starts empty.
    expect(document.querySelector('[role="tab"][aria-selected="true"]')?.textContent).toBe("Файлы");
    expect(v.centreInput()!.value).toBe("");
    await v.type("ma");
    expect(v.calls("fs_find")).toHaveLength(1);
    // Enter opens the selected file in the chat view, after the centre has closed.
    await v.keyIn("ArrowDown");
    await v.keyIn("Enter");
    expect(v.centreInput()).toBeNull();
    expect(standIn.calls).toContain("openFile:/home/user/proj/docs/manual.md");
  });

  it("without a project folder there is no file search and no editor", async () => {
    const v = await mountFrame();
    await open(v);
    await v.type("ma");
    expect(v.calls("fs_find")).toEqual([]);
    expect(v.calls("editors_list")).toEqual([]);
    await toTab(v, "Файлы");
    expect(v.text()).toContain("Ничего не нашлось");
  });

  it("editor actions open the project; a refusal is an error toast", async () => {
    const v = await mountFrame({ chats: [{ id: "d", title: "Докер", cwd: "docker://app/srv" }, ...CHATS] });
    await v.open("/c/a");
    await v.query.queryClient.fetchQuery({ queryKey: ["local-chat", "a"], queryFn: () => v.invoke.invoke("local_chat_get", { id: "a" }) });
    await open(v);
    await v.type("zed");
    expect(v.items()).toEqual(["Открыть проект в Zed"]);
    await v.keyIn("Enter");
    expect(v.hooks.editors.opened()).toEqual([{ editor: "zed", path: "/home/user/proj" }]);
    await v.open("/c/d");
    await v.query.queryClient.fetchQuery({ queryKey: ["local-chat", "d"], queryFn: () => v.invoke.invoke("local_chat_get", { id: "d" }) });
    await open(v);
    await v.type("vs code");
    await v.keyIn("Enter");
    await v.settle();
    expect(v.text()).toContain("папку в контейнере Docker редактор не откроет");
    expect(v.calls("editors_list")).toHaveLength(1);
  });

  it("a chosen folder opens a new chat in it; a cancelled or failed dialog does nothing", async () => {
    const v = await mountFrame();
    const pick = async () => {
      await open(v);
      await v.type("папку проекта");
      await v.keyIn("Enter");
      await v.settle();
    };
    await pick();
    expect(standIn.mounts.at(-1)).toEqual({ chat: null, folder: "/home/user/projects/kavra" });
    const mounts = standIn.mounts.length;
    v.hooks.pick_folder.answer(null);
    await pick();
    v.mock.setScenario({ pick_folder: { error: "диалог не открылся" } }, true);
    await pick();
    expect(standIn.mounts.length).toBe(mounts);
  });

  it("find runs after the centre has closed; Up wraps to the last item; settings sections open", async () => {
    const v = await mountFrame();
    await open(v);
    await v.type("найти");
    await v.keyIn("Enter");
    expect(v.centreInput()).toBeNull();
    expect(standIn.calls).toContain("find");
    await open(v);
    await v.type("память");
    await v.keyIn("ArrowUp");
    await v.keyIn("Enter");
    expect(v.settingsRequest()).toEqual({ section: "memory", adding: false });
    await open(v);
    await v.type("без вопросов");
    await v.keyIn("Enter");
    expect(v.patches.at(-1)).toEqual({ toggles: { mode: "bypass" } });
    // Run again while that mode is on, it keeps the mode rather than going back to asking.
    await open(v);
    await v.type("без вопросов");
    await v.keyIn("Enter");
    expect(v.patches.at(-1)).toEqual({ toggles: { mode: "bypass" } });
  });

  it("Ctrl+K while it is open closes it", async () => {
    const v = await mountFrame();
    await open(v);
    await v.press("KeyK", { ctrl: true }, v.centreInput()!);
    expect(v.centreInput()).toBeNull();
  });
});
