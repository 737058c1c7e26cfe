import "../theme/theme.css";
import { useRef, useState } from "react";
import { bridge } from "../bridge/current";
import { mock } from "../bridge/mock/current";
import { scenarioHooks } from "../bridge/mock/scenarios";
import { runStore } from "../chat/run_store";
import type { Block, LocalMessage } from "../chat/types";
import { ChatView, type ChatViewHandle } from "../chatview/chat_view";
import { appApi } from "../lib/api";
import { initAuth } from "../lib/auth";
import { setHomeDir } from "../lib/paths";
import { setSiteBase } from "../lib/site";
import { startPage } from "../lib/startup";
import { setTheme } from "../lib/theme";

// The mock build's page of the side pane: a chat in a project folder whose answers edited one
// file three times and created another, one edit failing. Query parameters `theme` (light or dark)
// and `cwd` (the chat's folder; the project under the home folder by default). The browser checks
// reach the view through `window.__chatViewHandle`.

declare global {
  interface Window {
    __chatViewHandle?: () => ChatViewHandle | null;
  }
}

const params = new URLSearchParams(location.search);
const THEME = params.get("theme");
export const CHECK_CHAT = "ws";
const MODEL = "qwen3.8-max";

function edit(id: string, path: string, diff: string, added: number, removed: number, extra: Record<string, unknown> = {}): Block[] {
  return [
    { type: "tool_use", id, name: "Edit", input: { file_path: path } },
    { type: "tool_result", tool_use_id: id, content: "ok", meta: { path, diff, added, removed, ...extra } },
  ];
}

function messages(root: string): LocalMessage[] {
  const app = `${root}/src/app.ts`;
  const blocks1: Block[] = [
    ...edit("e1", app, "--- a\n+++ b\n@@ -1 +1 @@\n-const a = 1;\n+const a = 2;\n\n", 1, 1),
    ...edit("e2", app, "@@ -3 +3,2 @@\n+const b = 3;\n+const c = 4;\n", 2, 0),
    { type: "tool_use", id: "w1", name: "Write", input: { file_path: `${root}/NOTES.md` } },
    { type: "tool_result", tool_use_id: "w1", content: "ok", meta: { path: `${root}/NOTES.md`, diff: "@@ -0,0 +1 @@\n+# Заметки\n", added: 1, removed: 0, created: true } },
    { type: "tool_use", id: "bad", name: "Edit", input: { file_path: `${root}/broken.ts` } },
    { type: "tool_result", tool_use_id: "bad", is_error: true, content: "не нашлось", meta: { path: `${root}/broken.ts`, diff: "@@\n+x\n", added: 9, removed: 9 } },
  ];
  blocks1.push({ type: "text", text: "Поправил. Смотрите [src/a.rs](src/a.rs#L3)." });
  const blocks2 = edit("e3", app, "@@ -9 +9 @@\n-old\n+new\n", 1, 1);
  return [
    { id: "u1", role: "user", content: "Поправь app.ts", status: "done", attachments: [], createdAt: 1_780_000_000 },
    { id: "a1", role: "assistant", model: MODEL, content: "Поправил. Смотрите [src/a.rs](src/a.rs#L3).", status: "done", attachments: [], createdAt: 1_780_000_010, blocks: blocks1 },
    { id: "u2", role: "user", content: "Ещё раз", status: "done", attachments: [], createdAt: 1_780_000_100 },
    { id: "a2", role: "assistant", model: MODEL, content: "Готово.", status: "done", attachments: [], createdAt: 1_780_000_110, blocks: blocks2 },
  ];
}

function Check() {
  const [chatId, setChatId] = useState<string | null>(CHECK_CHAT);
  const view = useRef<ChatViewHandle | null>(null);
  window.__chatViewHandle = () => view.current;
  return (
    <div className="h-full">
      <ChatView ref={view} chatId={chatId} onCreated={setChatId} onDeleted={() => setChatId(null)} />
    </div>
  );
}

async function start(): Promise<void> {
  const root = params.get("cwd") ?? `${mock.home}/proj`;
  scenarioHooks.chats.put({
    id: CHECK_CHAT,
    title: "Правки проекта",
    providerId: "kavra",
    model: MODEL,
    pinned: false,
    createdAt: 1_780_000_000,
    updatedAt: 1_780_000_110,
    cwd: root,
    messages: messages(root) as never,
  });
  const info = await appApi.info().catch(() => null);
  setSiteBase(info?.site ?? "");
  setHomeDir(await bridge.homeDir().catch(() => ""));
  await initAuth();
  await runStore().init();
  await startPage(Check, () => {
    if (THEME === "light" || THEME === "dark") setTheme(THEME);
  });
}

void start();
