import { bridge } from "../bridge/current";
import type { BridgeChannel } from "../bridge/types";

// The four ways a command is called: direct, reply, raw body and stream.

/** The text of a failure: a string gives itself, an error its message, anything else a fixed text. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return "неизвестная ошибка";
}

/** Direct style: the command's JSON result, or a rejection with the back end's text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge.invoke<T>(cmd, args);
}

interface ReplyMessage<T> {
  ok: boolean;
  value?: T;
  error?: string;
}

/**
 * Reply style: the command gets a one-shot channel as `reply` and answers with one message.
 * There is no time limit: the back end always sends exactly one reply.
 */
export function invokeReply<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const reply = bridge.channel<ReplyMessage<T>>();
    reply.onmessage = (m) => {
      if (m && m.ok === true) resolve(m.value as T);
      else reject(new Error(m?.error || "неизвестная ошибка"));
    };
    bridge.invoke(cmd, { ...args, reply }).catch((e: unknown) => reject(new Error(errorText(e))));
  });
}

/**
 * Raw-body style: the bytes are the request body; `x-name` carries the URI-encoded file name and
 * `x-mime` the type, "application/octet-stream" when there is none.
 */
export function invokeRaw<T = unknown>(cmd: string, data: Blob, name?: string, mime?: string): Promise<T> {
  const fileName = name ?? (typeof File !== "undefined" && data instanceof File ? data.name : "");
  const type = mime || data.type || "application/octet-stream";
  return bridge.invoke<T>(cmd, data, { headers: { "x-name": encodeURIComponent(fileName), "x-mime": type } });
}

/**
 * Stream style: the command gets a channel as `onEvent`, returns at once and sends its events
 * on the channel in order.
 */
export function invokeStream<E = unknown, T = unknown>(
  cmd: string,
  args: Record<string, unknown>,
  onEvent: (event: E) => void,
): Promise<T> {
  const channel: BridgeChannel<E> = bridge.channel<E>();
  channel.onmessage = onEvent;
  return bridge.invoke<T>(cmd, { ...args, onEvent: channel });
}

/** Subscribes to an application event; the returned function ends the subscription. */
export function listen<T = unknown>(name: string, cb: (payload: T) => void): () => void {
  try {
    return bridge.listen<T>(name, cb);
  } catch {
    return () => {};
  }
}
