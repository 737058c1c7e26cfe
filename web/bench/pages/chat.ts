// The stored chat of the chat-open and find benches: 1,000 messages, questions and answers in
// turn, about 2 MB of Markdown (UTF-8). Answers carry headings, bold words, inline code, links,
// lists and, in every third one, a fenced code block. Built from fixed seeds, so both pages and
// every run see the same characters.

import type { ViewMessage } from "../../src/messages/view_message";
import { historyAnswer, historyQuestion } from "./answer";

export const CHAT = "c1";
export const MESSAGES = 1_000;
export const CHAT_BYTES = 2_000_000;

const bytes = (s: string) => new TextEncoder().encode(s).length;
const QUESTIONS = Array.from({ length: MESSAGES / 2 }, (_, k) => historyQuestion(2 * k));
/** What each answer gets of the chat's size once the questions have theirs. */
const ANSWER_BYTES = (CHAT_BYTES - QUESTIONS.reduce((n, q) => n + bytes(q), 0)) / (MESSAGES / 2);

/**
 * An answer made of pieces of the history answers, under a heading, up to its share of the size.
 * A piece seed divisible by 4 brings a code block: only the first piece of every third answer
 * has one. The answers land near their share, so the chat's size comes out near 2 MB.
 */
function answer(k: number): string {
  const parts = [`## ${historyQuestion(100_000 + k).replace(/\?$/, "")}`];
  let size = bytes(parts[0]);
  if (k % 3 === 0) {
    parts.push(historyAnswer(16 * k));
    size += bytes(parts[1]) + 2;
  }
  for (let seed = 16 * k + 1; ; seed++) {
    if (seed % 4 === 0) continue;
    const piece = historyAnswer(seed);
    const more = bytes(piece) + 2;
    // The piece that would pass the share goes in only when it passes it by less than it lacks.
    if (size + more / 2 > ANSWER_BYTES && parts.length > 1) break;
    parts.push(piece);
    size += more;
  }
  return parts.join("\n\n");
}

function message(i: number): ViewMessage {
  const user = i % 2 === 0;
  const k = Math.floor(i / 2);
  return {
    id: `m${i}`,
    conversation_id: CHAT,
    seq: i,
    role: user ? "user" : "assistant",
    model: "qwen3.8-max",
    kind: "chat",
    content: user ? QUESTIONS[k] : answer(k),
    reasoning: "",
    parts: [],
    blocks: [],
    status: "done",
    error: "",
    usage: user ? null : { input_tokens: 1200 + i, output_tokens: 300 + i },
    created_at: 1_760_000_000 + i * 60,
  };
}

export const CHAT_MESSAGES: readonly ViewMessage[] = Array.from({ length: MESSAGES }, (_, i) => message(i));

declare global {
  interface Window {
    /**
     * Draws the chat and resolves with the milliseconds from the start to its first paint, and of
     * those the script's part: up to the moment the elements are in the document.
     */
    __open?: () => Promise<{ ms: number; script: number }>;
    __ready?: boolean;
    /** The chat's shape: messages, characters, UTF-8 bytes and fenced code blocks. */
    __shape?: { messages: number; chars: number; bytes: number; fences: number };
  }
}

export const SHAPE = {
  messages: CHAT_MESSAGES.length,
  chars: CHAT_MESSAGES.reduce((n, m) => n + m.content.length, 0),
  bytes: CHAT_MESSAGES.reduce((n, m) => n + bytes(m.content), 0),
  fences: CHAT_MESSAGES.reduce((n, m) => n + (m.content.match(/^```/gm)?.length ?? 0) / 2, 0),
};

/** Resolves once the frame that shows the page's current state is painted. */
function painted(): Promise<void> {
  return new Promise((resolve) =>
    requestAnimationFrame(() => {
      // A task queued in the frame's callbacks runs after the frame's paint.
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    }),
  );
}

/** Times `draw` (which puts the list in the document) up to the first paint of its result. */
export async function timedToPaint(draw: () => void): Promise<{ ms: number; script: number }> {
  const start = performance.now();
  draw();
  const script = performance.now() - start;
  await painted();
  return { ms: performance.now() - start, script };
}
