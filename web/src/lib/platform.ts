// The desktop shell keeps "Mac" out of its user agent on Linux, so labels read "Ctrl+" there.

export const isMac: boolean = typeof navigator !== "undefined" && navigator.userAgent.includes("Mac");

/** The prefix of shortcut labels. */
export const modKey: string = isMac ? "⌘" : "Ctrl+";
