// How model text may point elsewhere. Targets are read the way the browser reads a scheme, so a
// target that hides "javascript:" behind tabs, line breaks, control characters, upper case or
// percent-escapes cannot slip past the filter.

export type LinkKind = "external" | "file" | "anchor" | "none";

const ALLOWED_SCHEMES = new Set(["http", "https", "mailto", "tel", "file"]);
const EXTERNAL_SCHEMES = new Set(["http", "https", "mailto", "tel"]);

/** The target as the URL parser sees it: outer C0 controls and spaces cut, tabs and line breaks gone. */
function browserForm(target: string): string {
  return target.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, "").replace(/[\t\n\r]/g, "");
}

function percentDecoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** A drive letter, a colon and a slash, a backslash or its escape: a Windows path, not a scheme. */
function isDrivePath(target: string): boolean {
  return /^[a-z]:(\/|\\|%5c)/i.test(target);
}

/**
 * The scheme of a target in lower case, or null when it has none. A colon before the first "/",
 * "?" or "#" makes the text before it a scheme, even one that is no valid scheme name (a relative
 * path never holds a colon in its first segment), so that such text is judged and not waved through.
 */
function schemeOf(target: string): string | null {
  const form = browserForm(target);
  const end = form.search(/[/?#]/);
  const head = end < 0 ? form : form.slice(0, end);
  const colon = head.indexOf(":");
  if (colon < 0) return null;
  return browserForm(percentDecoded(head.slice(0, colon))).toLowerCase();
}

/** The filter of link and image targets: unknown schemes become the empty target. */
export function safeUrl(target: string): string {
  if (isDrivePath(browserForm(target))) return target;
  const scheme = schemeOf(target);
  if (scheme === null || ALLOWED_SCHEMES.has(scheme)) return target;
  return "";
}

/** What a click on a link with this target does; a target the filter refuses does nothing. */
export function linkKind(target: string): LinkKind {
  const form = browserForm(target);
  if (form === "" || safeUrl(target) === "") return "none";
  if (form.startsWith("#")) return "anchor";
  if (isDrivePath(form)) return "file";
  const scheme = schemeOf(target);
  if (scheme !== null && EXTERNAL_SCHEMES.has(scheme)) return "external";
  return "file";
}

/** The tooltip of a file link: the target without its percent-escapes, or as it is when they are broken. */
export function fileLinkTitle(target: string): string {
  return percentDecoded(target);
}

/** Whether an image source is on the service's site; never true before the site's address is known. */
export function isSiteImage(src: string, base: string): boolean {
  return base !== "" && src.startsWith(base + "/");
}

/** Whether an image source is on another web server. */
export function isWebImage(src: string): boolean {
  const scheme = schemeOf(src);
  return scheme === "http" || scheme === "https";
}
