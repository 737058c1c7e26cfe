import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import type { Block } from "../../src/chat/types";
import { chatOf, mount, msg, unmount } from "./chatview_harness";

// The side pane inside the chat view: the header's controls, the changes of stored and streaming
// answers, `toggle-changes`, file links and the command centre's files.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
afterEach(unmount);

const edit = (id: string, path: string, added: number, removed: number, name = "Edit"): Block[] => [
  { type: "tool_use", id, name, input: { file_path: path } },
  { type: "tool_result", tool_use_id: id, content: "ok", meta: { path, diff: `@@\n+${id}\n`, added, removed } },
];

const tab = () => document.querySelector('.side-pane [aria-selected="true"]')?.getAttribute("data-tab") ?? null;

describe("side pane in the chat view", () => {
  it("toggle-changes opens the changes when there are some, else the files, and closes an open pane", async () => {
    const v = await mount({ chat: chatOf([msg("u1", "user"), msg("a1", "assistant", { blocks: [...edit("e1", "/p/a.ts", 2, 1), ...edit("e2", "/p/a.ts", 1, 0)] })], { cwd: "/p" }) });
    expect(document.querySelector(".changes-pill")?.textContent).toBe("1+3−1");
    await act(async () => v.handle.current!.toggleChanges());
    expect(tab()).toBe("changes");
    expect(document.querySelectorAll(".change-row").length).toBe(1);
    await act(async () => v.handle.current!.toggleChanges());
    expect(tab()).toBeNull();
    expect(v.paneOpen).toEqual([false, true, false]);

    unmount();
    const w = await mount({ chat: chatOf([msg("u1", "user"), msg("a1", "assistant")], { cwd: "/p" }), scenario: { fs_list: { value: [] } } });
    expect(document.querySelector(".changes-pill")).toBeNull();
    await act(async () => w.handle.current!.toggleChanges());
    expect(tab()).toBe("files");
    await w.click(w.button("Изменения"));
    expect(w.text()).toContain("Агент ещё не менял файлы в этом чате.");
  });

  it("a streaming answer counts the live blocks of its run", async () => {
    const chat = chatOf([msg("u1", "user"), msg("a1", "assistant", { blocks: edit("e1", "/p/a.ts", 1, 1) }), msg("u2", "user"), msg("a2", "assistant", { status: "streaming", content: "" })], { cwd: "/p" });
    const v = await mount({ chat, live: "a2" });
    expect(document.querySelector(".changes-pill")?.textContent).toBe("1+1−1");
    for (const block of edit("w1", "/p/new.ts", 5, 0, "Write")) await v.mock.emit("agent", { type: "block", chatId: chat.id, msgId: "a2", block });
    await v.settle(() => expect(document.querySelector(".changes-pill")?.textContent).toBe("2+6−1"));
  });

  it("a pane link opens the file at its line in the Files tab; the command centre's file opens without a line", async () => {
    const v = await mount({
      chat: chatOf([msg("u1", "user"), msg("a1", "assistant", { content: "См. [main](src/main.rs#L2)." })], { cwd: "/p" }),
      scenario: {
        open_link: { value: { action: "pane", path: "/p/src/main.rs", line: 2 } },
        fs_read: (a: { path: string }) => ({ path: a.path, size: 20, text: "fn a() {}\nfn b() {}\nfn c() {}\n" }),
      },
    });
    await v.click(document.querySelector('[data-id="a1"] a') as HTMLAnchorElement);
    await v.settle(() => expect(document.querySelector(".viewer-path")?.textContent).toBe("/p/src/main.rs"));
    expect(tab()).toBe("files");
    expect(v.calls("fs_read")).toEqual([{ path: "/p/src/main.rs" }]);
    await v.settle(() => expect(document.querySelector('tr[data-line="2"]')?.className).toContain("bg-spark-soft"));
    expect(document.querySelector('tr[data-line="1"]')?.className ?? "").not.toContain("bg-spark-soft");

    await act(async () => v.handle.current!.openFile("/p/README.md"));
    await v.settle(() => expect(document.querySelector(".viewer-name")?.textContent).toBe("README.md"));
    expect(v.calls("fs_open")).toEqual([]);
  });

  it("the viewer hands a file and an excerpt to the composer", async () => {
    const v = await mount({
      chat: chatOf([msg("u1", "user"), msg("a1", "assistant")], { cwd: "/p" }),
      scenario: { fs_read: (a: { path: string }) => ({ path: a.path, size: 9, text: "x\n```\ny\n" }) },
    });
    await act(async () => v.handle.current!.openFile("/p/notes.md"));
    await v.settle(() => expect(document.querySelector(".line-no")).not.toBeNull());
    await v.click(document.querySelectorAll<HTMLElement>(".line-no")[1]);
    await v.click(v.button("В чат"));
    expect(v.box().value).toBe("`notes.md` (строка 2):\n````md\n```\n````\n");
    expect(document.querySelector(".selection-bar")).toBeNull();
    await v.click(v.button("Добавить в чат"));
    expect([...document.querySelectorAll('[data-testid="attachment-name"]')].map((e) => e.textContent)).toEqual(["notes.md"]);
  });
});
