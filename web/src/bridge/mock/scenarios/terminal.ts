import type { BridgeChannel } from "../../types";
import type { Scenario } from "../mock_bridge";

// Terminals whose shell echoes what is typed. `term_open` answers a TerminalInfo for the asked
// folder (the home folder for null) and keeps the output channel, so a test can send output and
// the end through `__kavraMock.send`; a held opening answers only when the test lets it go.
// `term_write`, `term_resize`, `term_ack` and `term_close` are recorded in the calls like every
// command.

interface Shell {
  id: string;
  cwd: string;
  channel: BridgeChannel;
  closed: boolean;
}

const shells = new Map<string, Shell>();
let opened = 0;
let held: (() => void)[] | null = null;
let failure: string | null = null;

export const terminalHooks = {
  /** The open shells: id, folder and the channel id for `__kavraMock.send`. */
  shells: () =>
    [...shells.values()].map((s) => ({ id: s.id, cwd: s.cwd, channel: (s.channel as unknown as { id: number }).id, closed: s.closed })),
  /** Later openings wait until `release`. */
  hold(): void {
    held = [];
  },
  release(): void {
    const waiting = held ?? [];
    held = null;
    waiting.forEach((go) => go());
  },
  /** The next opening fails with this text. */
  failNext(text: string): void {
    failure = text;
  },
};

export const terminalScenario: Scenario = {
  term_open: async (args: { cwd: string | null; onEvent: BridgeChannel }, mock) => {
    if (held) await new Promise<void>((go) => held!.push(go));
    if (failure !== null) {
      const text = failure;
      failure = null;
      throw text;
    }
    const id = `t${++opened}`;
    const cwd = args.cwd ?? mock.home;
    shells.set(id, { id, cwd, channel: args.onEvent, closed: false });
    return { id, cwd, shell: "bash" };
  },
  term_write: async (args: { id: string; data: string }, mock) => {
    const shell = shells.get(args.id);
    if (!shell || shell.closed) throw `терминал ${args.id} уже закрыт`;
    await mock.send(shell.channel, { type: "data", data: args.data === "\r" ? "\r\n$ " : args.data });
    return null;
  },
  term_resize: (args: { id: string }) => {
    const shell = shells.get(args.id);
    if (!shell || shell.closed) throw `терминал ${args.id} уже закрыт`;
    return null;
  },
  term_ack: () => null,
  term_close: (args: { id: string }) => {
    const shell = shells.get(args.id);
    if (shell) shell.closed = true;
    return null;
  },
};
