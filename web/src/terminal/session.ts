import { errorText, invoke, invokeStream } from "../lib/invoke";
import { baseName } from "../lib/paths";
import type { Screen } from "./screen";

// One terminal tab's conversation with the back end: it opens a shell sized to the screen, writes
// the shell's output and acknowledges what the screen has written, sends every key, follows size
// changes and ends the shell when the tab goes.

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

/**
 * Output is acknowledged to the back end in steps of this many bytes once the screen has written
 * it; the back end stops reading the shell while too much is unacknowledged. The step stays below
 * the back end's low mark, so what is left unacknowledged at rest never holds the shell back.
 */
export const ACK_STEP_BYTES = 64 * 1024;

/** The length of the text in UTF-8, the unit the back end counts its output in. */
export function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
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
  /** Bytes the screen has written and the back end has not been told of yet. */
  private unacknowledged = 0;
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
    // Output may have come before the answer; the back end waits for it to be acknowledged.
    if (this.unacknowledged > 0) this.acknowledge();
  }

  private onEvent(event: TerminalEvent): void {
    if (this.disposed) return;
    if (event && event.type === "data") {
      const data = (event as { data?: unknown }).data;
      if (typeof data === "string") {
        const bytes = utf8Length(data);
        this.screen.write(data, () => this.written(bytes));
      }
      return;
    }
    if (this.exited) return;
    this.exited = true;
    this.screen.write(EXIT_LINE);
    this.events.onExit();
  }

  private written(bytes: number): void {
    if (this.disposed) return;
    this.unacknowledged += bytes;
    if (this.known && this.unacknowledged >= ACK_STEP_BYTES) this.acknowledge();
  }

  private acknowledge(): void {
    const bytes = this.unacknowledged;
    this.unacknowledged = 0;
    invoke("term_ack", { id: this.id, bytes }).catch(() => {});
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
