import type { MockBridge, Scenario } from "../mock_bridge";
import { catalogueScenario } from "./catalogue";

// The site's read-only chat links: GET, POST and DELETE of "/api/app/shares/<chat id>" through
// `api`, kept in memory. Other site paths go to the catalogue's answers. A chat id beginning with
// "fail" makes every share call fail with the site's error.

type ShareRecord = { url: string; created_at: number; messages: number };

const shares = new Map<string, ShareRecord>();
const bodies: unknown[] = [];
const PREFIX = "/api/app/shares/";

export const sharesHooks = {
  put(chatId: string, share: ShareRecord): void {
    shares.set(chatId, share);
  },
  get: (chatId: string) => shares.get(chatId) ?? null,
  /** The bodies of every POST, in order. */
  posted: () => bodies.map((b) => JSON.parse(JSON.stringify(b))),
  clear(): void {
    shares.clear();
    bodies.length = 0;
  },
};

const fallback = catalogueScenario.api as (args: unknown, mock: MockBridge) => unknown;

function shareAnswer(args: { method: string; path: string; body?: unknown }, mock: MockBridge): unknown {
  if (typeof args?.path !== "string" || !args.path.startsWith(PREFIX)) return fallback(args, mock);
  const encoded = args.path.slice(PREFIX.length);
  const chatId = decodeURIComponent(encoded);
  if (chatId.startsWith("fail")) return { status: 502, data: { error: "сайт не отвечает" } };
  switch (args.method) {
    case "GET":
      return { status: 200, data: { share: shares.get(chatId) ?? null } };
    case "POST": {
      bodies.push(args.body);
      const body = args.body as { messages?: unknown[] } | null;
      const share = { url: `/s/${encoded}`, created_at: Math.floor(Date.now() / 1000), messages: Array.isArray(body?.messages) ? body.messages.length : 0 };
      shares.set(chatId, share);
      return { status: 200, data: { share } };
    }
    case "DELETE":
      shares.delete(chatId);
      return { status: 200, data: { ok: true } };
  }
  return { status: 405, data: { error: "метод не поддерживается" } };
}

export const sharesScenario: Scenario = { api: shareAnswer };
