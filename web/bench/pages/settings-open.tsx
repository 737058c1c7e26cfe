import "../../src/theme/theme.css";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { initAuth } from "../../src/lib/auth";
import { queryClient } from "../../src/lib/query";
import { loadSettings } from "../../src/lib/settings";
import { SettingsDialog } from "../../src/settings/dialog";
import { Dialog } from "../../src/ui/dialog";
import { painted } from "./sidebar-list";

// The settings dialog opened on one section, against the foundation's dialog holding a static body
// of as many elements. `window.__openSection(id)` mounts the dialog and resolves with the
// milliseconds to its first paint and the elements it drew; `window.__openStatic(n)` does the same
// for the static body of `n` elements.

declare global {
  interface Window {
    __openSection?: (id: string) => Promise<{ ms: number; elements: number }>;
    __openStatic?: (n: number) => Promise<{ ms: number; elements: number }>;
    __ready?: boolean;
  }
}

let root: Root | null = null;
const noop = () => {};

async function timedMount(node: React.ReactNode, selector: string) {
  root?.unmount();
  document.body.querySelectorAll("[role=dialog]").forEach((d) => d.closest(".fixed")?.remove());
  await painted();
  root = createRoot(document.getElementById("root")!);
  const start = performance.now();
  flushSync(() => root!.render(<QueryClientProvider client={queryClient}>{node}</QueryClientProvider>));
  await painted();
  const ms = performance.now() - start;
  return { ms, elements: document.querySelector(selector)?.querySelectorAll("*").length ?? 0 };
}

window.__openSection = (id) => timedMount(<SettingsDialog request={{ section: id, adding: false }} onClose={noop} />, '[role="dialog"][aria-label="Настройки"]');

window.__openStatic = (n) =>
  timedMount(
    <Dialog open onClose={noop} title="Настройки" width={920}>
      <div>
        {Array.from({ length: Math.max(0, n - 8) }, (_, i) => (
          <div key={i} className="text-[13px] text-fg2">
            Строка {i}
          </div>
        ))}
      </div>
    </Dialog>,
    '[role="dialog"]',
  );

await initAuth();
await loadSettings();
window.__ready = true;
