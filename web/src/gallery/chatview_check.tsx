import "../theme/theme.css";
import { useState } from "react";
import { bridge } from "../bridge/current";
import { mock } from "../bridge/mock/current";
import { scenarioHooks } from "../bridge/mock/scenarios";
import { runStore } from "../chat/run_store";
import type { LocalMessage } from "../chat/types";
import { chatViewCommands, type ChatViewCommands } from "../chatview/chat_view";
import { ChatView } from "../chatview/chat_view";
import { appApi } from "../lib/api";
import { initAuth } from "../lib/auth";
import { setHomeDir } from "../lib/paths";
import { setSiteBase } from "../lib/site";
import { startPage } from "../lib/startup";
import { setTheme } from "../lib/theme";

// The mock build's page of one chat view: a long chat in a project folder whose last answer is
// still running with a to-do list. Query parameters `theme` (light or dark) and `older` (a number
// of older messages put before the chat, the first of them the only one to name an otter). The
// browser checks reach the view's commands through `window.__chatView`.

declare global {
  interface Window {
    __chatView?: () => ChatViewCommands | null;
  }
}

const params = new URLSearchParams(location.search);
const THEME = params.get("theme");
const OLDER = Number(params.get("older") ?? 0);
export const CHECK_CHAT = "chk";
const MODEL = "qwen3.8-max";
const RUN = "a-live";

function olderMessages(count: number): LocalMessage[] {
  return Array.from({ length: count }, (_, i) => {
    const user = i % 2 === 0;
    const content =
      i === 0
        ? "С чего начать: где в отчёте выдра?"
        : user
          ? `Старый вопрос ${i}`
          : Array.from({ length: 4 }, (_, k) => `Старый ответ ${i}, абзац ${k + 1}: раздел, список и таблица.`).join("\n\n");
    const at = 1_770_000_000 + i * 60;
    return user
      ? { id: `o${i}`, role: "user", content, status: "done", attachments: [], createdAt: at }
      : { id: `o${i}`, role: "assistant", model: MODEL, content, status: "done", attachments: [], createdAt: at };
  });
}

function longChat(): LocalMessage[] {
  const messages: LocalMessage[] = olderMessages(OLDER);
  for (let i = 1; i <= 8; i++) {
    messages.push({ id: `u${i}`, role: "user", content: `Вопрос ${i}: где в отчёте раздел про лису?`, status: "done", attachments: [], createdAt: 1_780_000_000 + i * 60 });
    messages.push({
      id: `a${i}`,
      role: "assistant",
      model: MODEL,
      content: `Ответ ${i}. Лиса упоминается в разделе ${i}: **рыжая лиса** живёт в лесу.\n\n- пункт первый\n- пункт второй про лису`,
      status: "done",
      attachments: [],
      createdAt: 1_780_000_000 + i * 60 + 30,
    });
  }
  messages.push({ id: "u9", role: "user", content: "Собери проект и проверь тесты", status: "done", attachments: [], createdAt: 1_780_001_000 });
  messages.push({ id: RUN, role: "assistant", model: MODEL, content: "", status: "streaming", attachments: [], createdAt: 1_780_001_010 });
  return messages;
}

function Check() {
  const [chatId, setChatId] = useState<string | null>(CHECK_CHAT);
  return (
    <div className="h-full">
      <ChatView chatId={chatId} onCreated={setChatId} onDeleted={() => setChatId(null)} />
    </div>
  );
}

async function start(): Promise<void> {
  scenarioHooks.chats.put({
    id: CHECK_CHAT,
    title: "Сборка и тесты проекта",
    providerId: "kavra",
    model: MODEL,
    pinned: false,
    createdAt: 1_780_000_000,
    updatedAt: 1_780_001_010,
    cwd: `${mock.home}/proj`,
    todos: [
      { content: "Собрать проект", activeForm: "Собираю проект", status: "completed" },
      { content: "Запустить тесты", activeForm: "Запускаю тесты", status: "in_progress" },
      { content: "Написать отчёт", activeForm: "Пишу отчёт", status: "pending" },
    ],
    messages: longChat() as never,
  });
  const info = await appApi.info().catch(() => null);
  setSiteBase(info?.site ?? "");
  setHomeDir(await bridge.homeDir().catch(() => ""));
  await initAuth();
  await runStore().init();
  runStore().prepare(CHECK_CHAT, RUN, MODEL);
  window.__chatView = () => chatViewCommands.current;
  await startPage(Check, () => {
    if (THEME === "light" || THEME === "dark") setTheme(THEME);
    void mock.emit("agent", {
      type: "block",
      chatId: CHECK_CHAT,
      msgId: RUN,
      block: { type: "tool_use", id: "todo-1", name: "TodoWrite", input: {} },
    });
    void mock.emit("agent", { type: "delta", chatId: CHECK_CHAT, msgId: RUN, text: "Собираю проект, потом тесты." });
  });
}

void start();
