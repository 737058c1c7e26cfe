import type { Scenario } from "../mock_bridge";

// The file commands of messages and screenshots. `fs_read` answers pictures with a small drawn
// screenshot and other files with a line of text; `open_link` resolves a chat link the way the
// program does. Any path under "/missing/" fails with the back end's text, so a page can show its
// failure toasts. Every call is in the mock's recorded calls.

/** A 96 × 64 picture in four colour fields. */
export const SCREENSHOT_DATA = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAGAAAABACAYAAADlNHIOAAAArElEQVR4Ae3BQQ0CAQDEwNIgBiE8kHAyEMIPTbjBA8hoLtmZy/f5+HFij9ubM5NJyaRkUjIpmZRMSiYlk5JJyaRkUjIpmZRMSiYlk5JJyaRkUjIpmZRMSiYlk5JJyaRkUjIpmZRMSiZ1fR0HZ3bnw5nJpGRSMimZlExKJiWTkknJpGRSMimZlExKJiWTkknJpGRSMimZlExKJiWTkknJpGRSMimZlExKJiWT+gO4JQZtV5uGKQAAAABJRU5ErkJggg==";

export const MISSING = "файл не найден";

const IMAGE = /\.(png|jpe?g|gif|webp|bmp|avif)$/i;
const PROGRAM = /\.(sh|exe|bat|cmd|command|app)$/i;

function fail(path: unknown): void {
  if (typeof path !== "string" || path === "" || path.startsWith("/missing/")) throw MISSING;
}

function decoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** The absolute path and line of a link target: "file://" cut, a relative path joined to the folder. */
function resolveLink(href: string, cwd: string | null): { path: string; line: number | null } {
  let target = decoded(href).replace(/^file:\/\//i, "");
  let line: number | null = null;
  const mark = /#L(\d+)$/.exec(target);
  if (mark) {
    line = Number(mark[1]);
    target = target.slice(0, mark.index);
  }
  const absolute = target.startsWith("/") || /^[a-z]:[\\/]/i.test(target);
  return { path: absolute || !cwd ? target : `${cwd.replace(/\/+$/, "")}/${target}`, line };
}

export const filesScenario: Scenario = {
  fs_read: (args: { path?: string }) => {
    fail(args?.path);
    const path = args.path as string;
    if (IMAGE.test(path)) return { path, size: 1834, image: SCREENSHOT_DATA };
    const text = "Строка из файла " + path + "\n";
    return { path, size: text.length, text };
  },
  fs_open: (args: { path?: string }) => {
    fail(args?.path);
    return null;
  },
  fs_reveal: (args: { path?: string }) => {
    fail(args?.path);
    return null;
  },
  open_link: (args: { href?: string; cwd?: string | null }) => {
    const { path, line } = resolveLink(String(args?.href ?? ""), args?.cwd ?? null);
    fail(path);
    if (PROGRAM.test(path)) return { action: "revealed", path, line: null };
    if (IMAGE.test(path)) return { action: "opened", path, line: null };
    return { action: "pane", path, line };
  },
  open_external: { value: null },
};
