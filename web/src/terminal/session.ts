import { errorText, invoke, invokeStream } from "../lib/invoke";
import { baseName } from "../lib/paths";
import type { Screen } from "./screen";

// One terminal tab's conversation with the back end: it opens a shell sized to the screen, writes
// the shell's output, sends every key, follows size changes and ends the shell when the tab goes.

export interface TerminalInfo {
  id: unknown;
  cwd?: string | null;
  shell?: string | null;
}

export type TerminalEvent = { type: "data"; data: string } | { type: string; code?: number };

/** Written when the shell has ended: dim text between line breaks. */
export const EXIT_LINE = "\r\n\x1b[2m[Процесс завершён]\x1b[0m\r\n";
export const EXITED_SUFFIX = " · завершён";

/** The title a tab starts with: the folder's last name, "~" for the home folder. */
export function folderTitle(cwd: string | null | undefined): string {
  return typeof cwd === "string" && cwd !== "" ? baseName(cwd) : "~";
}

/** The title once the shell runs: its folder and its shell. */
export function shellTitle(info: TerminalInfo): string {
  const shell = typeof info?.shell === "string" ? info.shell : "";
  return folderTitle(info?.cwd) + (shell ? " · " + shell : "");
}

export interface SessionEvents {
  onTitle(title: string): void;
  onExit(): void;
}

export class TerminalSession {
  private id: unknown = null;
  private known = false;
  private disposed = false;
  private exited = false;
  private stopInput: () => void = () => {};

  constructor(
    private readonly screen: Screen,
    private readonly cwd: string | null,
    private readonly events: SessionEvents,
  ) {}

  /** Opens the shell; a failure is printed inside the terminal, and the tab stays. */
  async start(): Promise<void> {
    this.screen.fit();
    this.stopInput = this.screen.onInput((data) => {
      if (!this.known || this.disposed) return;
      invoke("term_write", { id: this.id, data }).catch(() => {});
    });
    let info: TerminalInfo;
    try {
      info = await invokeStream<TerminalEvent, TerminalInfo>(
        "term_open",
        { cwd: this.cwd, cols: this.screen.cols, rows: this.screen.rows },
        (event) => this.onEvent(event),
      );
    } catch (e) {
      if (!this.disposed) this.screen.write("\r\n" + errorText(e) + "\r\n");
      return;
    }
    if (this.disposed) {
      // The tab went while the shell was starting: the shell it got must not live on.
      invoke("term_close", { id: info?.id }).catch(() => {});
      return;
    }
    this.id = info?.id;
    this.known = true;
    this.events.onTitle(shellTitle(info));
  }

  private onEvent(event: TerminalEvent): void {
    if (this.disposed) return;
    if (event && event.type === "data") {
      const data = (event as { data?: unknown }).data;
      if (typeof data === "string") this.screen.write(data);
      return;
    }
    if (this.exited) return;
    this.exited = true;
    this.screen.write(EXIT_LINE);
    this.events.onExit();
  }

  /** Refits the screen and tells the shell its new size. */
  resize(): void {
    if (this.disposed || !this.screen.fit() || !this.known) return;
    invoke("term_resize", { id: this.id, cols: this.screen.cols, rows: this.screen.rows }).catch(() => {});
  }

  focus(): void {
    if (!this.disposed) this.screen.focus();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.stopInput();
    if (this.known) invoke("term_close", { id: this.id }).catch(() => {});
    this.screen.dispose();
  }
}
