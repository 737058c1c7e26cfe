import "../../src/theme/theme.css";
import { bridge } from "../../src/bridge/current";
import { scenarioHooks } from "../../src/bridge/mock/scenarios";
import { runStore } from "../../src/chat/run_store";
import type { LocalMessage } from "../../src/chat/types";
import { ChatView } from "../../src/chatview/chat_view";
import { appApi } from "../../src/lib/api";
import { initAuth } from "../../src/lib/auth";
import { setHomeDir } from "../../src/lib/paths";
import { setSiteBase } from "../../src/lib/site";
import { startPage } from "../../src/lib/startup";
import { installMedia } from "../../src/media/send";
import { mediaStore } from "../../src/media/store";
import { historyAnswer, historyQuestion } from "./answer";

// The page of the media tick bench: a stored chat of 300 messages, questions and answers in turn,
// open in the chat view, as the app's page sets it up. With the query parameter `runs` (default 0)
// that many video generations of the service are under way in it: their placeholders stand after
// the stored messages and the media store ticks their elapsed time every second. The runs have no
// site message, so nothing is watched and the tick is the only work they bring.

declare global {
  interface Window {
    __ready?: boolean;
    /** Messages drawn, and placeholders showing a generation's status line. */
    __drawn?: () => { messages: number; statuses: number; sample: string };
  }
}

const CHAT = "c1";
const MESSAGES = 300;
const MODEL = "ark/doubao-seedance-2-0-260128";
const RUNS = Number(new URLSearchParams(location.search).get("runs") ?? 0);
const STATUS = "Снимаю видео…";

function messages(): LocalMessage[] {
  return Array.from({ length: MESSAGES }, (_, i) => {
    const user = i % 2 === 0;
    const k = Math.floor(i / 2);
    return {
      id: `m${i}`,
      role: user ? "user" : "assistant",
      content: user ? historyQuestion(k) : historyAnswer(k),
      status: "done",
      attachments: [],
      createdAt: 1_780_000_000 + i * 60,
      ...(user ? {} : { model: "qwen3.8-max" }),
    } as LocalMessage;
  });
}

function Page() {
  return (
    <div className="h-full">
      <ChatView chatId={CHAT} onCreated={() => {}} />
    </div>
  );
}

window.__drawn = () => {
  const statuses = [...document.querySelectorAll('li[data-role="assistant"]')].filter((e) => (e.textContent ?? "").includes(STATUS));
  return {
    messages: document.querySelectorAll("li[data-role]").length,
    statuses: statuses.length,
    sample: statuses[0]?.textContent?.match(/Снимаю видео… [\d:]+/)?.[0] ?? "",
  };
};

async function start(): Promise<void> {
  scenarioHooks.chats.put({
    id: CHAT,
    title: "Ролики для презентации",
    providerId: "kavra",
    model: MODEL,
    pinned: false,
    createdAt: 1_780_000_000,
    updatedAt: 1_780_000_000 + MESSAGES * 60,
    messages: messages() as never,
  });
  const info = await appApi.info().catch(() => null);
  setSiteBase(info?.site ?? "");
  setHomeDir(await bridge.homeDir().catch(() => ""));
  await initAuth();
  await runStore().init();
  installMedia();
  for (let i = 0; i < RUNS; i++) mediaStore().prepare(`run${i}`, CHAT, MODEL, "video");
  await startPage(Page, () => {});
  const drawn = () => window.__drawn!().messages >= MESSAGES + RUNS;
  while (!drawn()) await new Promise((r) => setTimeout(r, 50));
  window.__ready = true;
}

void start();
