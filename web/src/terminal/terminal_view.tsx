import { useEffect, useRef } from "react";
import { openScreen, readScreenTheme, type Screen } from "./screen";
import { TerminalSession } from "./session";

// One tab's terminal, mounted for the tab's whole life: an inactive tab is only made invisible,
// so its shell keeps running and its output keeps arriving.

/** How a tab's screen is made; tests put a fake in its place. */
export const screenFactory: { open: (element: HTMLElement) => Screen } = { open: openScreen };

export interface TerminalViewProps {
  cwd: string | null;
  active: boolean;
  shown: boolean;
  onTitle(title: string): void;
  onExit(): void;
}

export function TerminalView({ cwd, active, shown, onTitle, onExit }: TerminalViewProps) {
  const element = useRef<HTMLDivElement>(null);
  const session = useRef<TerminalSession | null>(null);
  const events = useRef({ onTitle, onExit });
  events.current = { onTitle, onExit };

  useEffect(() => {
    const el = element.current;
    if (!el) return;
    const screen = screenFactory.open(el);
    const s = new TerminalSession(screen, cwd, {
      onTitle: (t) => events.current.onTitle(t),
      onExit: () => events.current.onExit(),
    });
    session.current = s;
    void s.start();
    const sized = typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => s.resize()) : null;
    sized?.observe(el);
    // The theme switches by the root's class; the terminal's colours follow it.
    const themed = new MutationObserver(() => screen.setTheme(readScreenTheme()));
    themed.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
    return () => {
      sized?.disconnect();
      themed.disconnect();
      s.dispose();
      session.current = null;
    };
    // The folder is the tab's for its whole life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (active && shown) session.current?.focus();
  }, [active, shown]);

  return (
    <div
      ref={element}
      className="terminal-view absolute inset-0"
      data-active={active ? "" : undefined}
      style={{ visibility: active ? "visible" : "hidden" }}
    />
  );
}
