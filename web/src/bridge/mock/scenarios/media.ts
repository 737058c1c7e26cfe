import type { BridgeChannel } from "../../types";
import type { Scenario } from "../mock_bridge";
import { CATALOGUE_USER } from "./catalogue";

// The service's site for picture and video models: priced media models, conversations, message
// posts, stops and held event streams that a test drives through `mediaHooks`
// (`window.__kavraMock.hooks.media`). Produced files are the test fixtures under "/pictures/".

export const MEDIA_MODELS = [
  {
    id: "qwen-image-2.1",
    label: "Qwen Image 2.1",
    vendor: "Qwen",
    kind: "image",
    state: "ok",
    caps: {},
    price: { unit: "image", variants: { "1K": 3, "2K": 6 }, in_per_unit: 1 },
  },
  { id: "z-image-turbo", label: "Z-Image Turbo", vendor: "Tongyi", kind: "image", state: "ok", caps: {}, price: { unit: "image", per_unit: 2 } },
  {
    id: "ark/doubao-seedance-2-0-260128",
    label: "Seedance 2.0",
    vendor: "ByteDance",
    kind: "video",
    state: "ok",
    caps: {},
    price: { unit: "tokens", out: 30 },
  },
  {
    id: "wan3.0-video",
    label: "Wan 3.0 Video",
    vendor: "Qwen",
    kind: "video",
    state: "ok",
    caps: {},
    price: { unit: "second", variants: { "720P": 9, "720P_ref": 12 } },
  },
  {
    id: "ark/doubao-seed-2-1-pro-260915",
    label: "Seed 2.1 Pro",
    vendor: "ByteDance",
    kind: "chat",
    state: "ok",
    caps: {},
    price: { unit: "tokens", in: 40, out: 160 },
    context: 131072,
  },
];

interface Held {
  messageId: string;
  channel: BridgeChannel<unknown>;
  end: () => void;
}

const held: Held[] = [];
let stopAnswer: unknown = { stopped: true };
let nextMessage = 1;
let nextConv = 1;
let holding = false;
const heldPosts: (() => void)[] = [];

export const mediaHooks = {
  /** The message ids of the event streams opened so far, in order. */
  opened: () => held.map((h) => h.messageId),
  /** Sends an event on the newest stream of a message. */
  event(messageId: string, event: unknown): boolean {
    const h = held.findLast((x) => x.messageId === messageId);
    if (!h) return false;
    h.channel.onmessage?.(event);
    return true;
  },
  end(messageId: string): void {
    held.findLast((x) => x.messageId === messageId)?.end();
  },
  setStopAnswer(answer: unknown): void {
    stopAnswer = answer;
  },
  /** While on, message posts wait for `releasePosts`. */
  holdPosts(on: boolean): void {
    holding = on;
  },
  releasePosts(): void {
    for (const release of heldPosts.splice(0)) release();
  },
  heldPosts: () => heldPosts.length,
};

const MIME: Record<string, string> = { png: "image/png", jpg: "image/jpeg", webm: "video/webm", mp4: "video/mp4" };
const mimeOf = (name: string) => MIME[name.split(".").pop()?.toLowerCase() ?? ""] ?? "application/octet-stream";

function site(args: { method: string; path: string }): unknown {
  const { method, path } = args;
  if (method === "GET" && path === "/api/auth/me") return { status: 200, data: { user: CATALOGUE_USER } };
  if (method === "GET" && path === "/api/models") return { status: 200, data: { models: MEDIA_MODELS } };
  if (method === "POST" && path === "/api/conversations") return { status: 200, data: { id: `c${nextConv++}` } };
  if (method === "POST" && /^\/api\/conversations\/[^/]+\/messages$/.test(path)) {
    const answer = () => ({ status: 200, data: { assistant_message: { id: `m${nextMessage++}` } } });
    if (holding) return new Promise((resolve) => heldPosts.push(() => resolve(answer())));
    return answer();
  }
  if (method === "POST" && /^\/api\/messages\/[^/]+\/stop$/.test(path)) return { status: 200, data: stopAnswer };
  if (method === "GET" && path.startsWith("/api/conversations/")) return { status: 200, data: { messages: [] } };
  if (method === "DELETE") return { status: 200, data: {} };
  return { status: 404, data: { error: "не найдено" } };
}

export const mediaScenario: Scenario = {
  auth_status: { value: { signedIn: true, user: CATALOGUE_USER, offline: false } },
  providers_list: { value: [] },
  api: site,
  // The stream stays open until the test ends it; a `done` closes it as the site does.
  api_events: (args: { messageId: string; onEvent: BridgeChannel<unknown> }) =>
    new Promise<void>((resolve) => {
      held.push({ messageId: args.messageId, channel: args.onEvent, end: resolve });
    }),
  api_events_close: { value: null },
  upload_files: (args: { paths: string[] }) => args.paths.map((p, i) => ({ id: `file-${i + 1}`, name: p.split("/").pop() })),
  local_attachment_from_path: (args: { path: string }) => {
    const name = args.path.split("/").pop() ?? "file";
    return { name, path: args.path, mime: mimeOf(name), size: 1000 };
  },
  local_attachment_from_site: (args: { fileId: string; name: string; mime: string }) => ({
    name: args.name,
    path: args.mime.startsWith("video/") ? "/pictures/clip.webm" : "/pictures/site.png",
    mime: args.mime,
    size: 2590,
  }),
  chat_title: { value: "Рыжий кот" },
};
