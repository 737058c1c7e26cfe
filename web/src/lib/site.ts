import { errorText, invokeReply } from "./invoke";

// Requests to the service's site go through the back end's `api` command, which adds the user's cookie.

/** A failed site request; `status` 0 means the `api` command itself failed. */
export class SiteError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "SiteError";
  }
}

export async function siteRequest<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  let reply: { status: number; data: unknown };
  try {
    reply = await invokeReply<{ status: number; data: unknown }>("api", { method, path, body: body ?? null });
  } catch (e) {
    throw new SiteError(errorText(e), 0);
  }
  const status = Number(reply?.status);
  const data = reply?.data;
  if (status >= 400) {
    const text =
      data && typeof data === "object" && !Array.isArray(data) && typeof (data as { error?: unknown }).error === "string"
        ? (data as { error: string }).error
        : "";
    throw new SiteError(text || `Ошибка ${status}`, status);
  }
  return data as T;
}

let base = "";

/** The site's address, against which site-relative links are resolved. */
export function setSiteBase(address: string): void {
  base = address.replace(/\/+$/, "");
}

export function siteBase(): string {
  return base;
}
