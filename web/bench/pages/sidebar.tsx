import "../../src/theme/theme.css";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { bridge } from "../../src/bridge/current";
import { initAuth } from "../../src/lib/auth";
import { setHomeDir } from "../../src/lib/paths";
import { queryClient } from "../../src/lib/query";
import { loadSettings, patchSettings } from "../../src/lib/settings";
import { applyTheme } from "../../src/lib/theme";
import { Sidebar } from "../../src/sidebar/sidebar";
import { painted, type, whenDone } from "./sidebar-list";

// The sidebar over the long list of the mock's "many_chats" scenario, in the view named by the
// query parameter `view` ("projects" or "time"), at its stored width beside an empty chat area.

const VIEW = new URLSearchParams(location.search).get("view") === "time" ? "time" : "projects";
const noop = () => {};
const rows = () => document.querySelectorAll(".chat-list .chat-row").length;
const loaded = () => rows() > 0 && document.querySelector(".chat-list .list-state") === null;

window.__rows = rows;

window.__openList = async () => {
  const start = performance.now();
  const root = createRoot(document.getElementById("root")!);
  flushSync(() =>
    root.render(
      <QueryClientProvider client={queryClient}>
        <div className="app-shell flex h-full">
          <Sidebar currentChatId={null} onOpen={noop} onToggle={noop} onOpenSettings={noop} openRemoteFolder={async () => null} />
          <main className="app-card m-2 ml-0 flex-1" />
        </div>
      </QueryClientProvider>,
    ),
  );
  await whenDone(loaded);
  await painted();
  return performance.now() - start;
};

window.__search = async (text) => {
  (document.querySelector(".open-search") as HTMLButtonElement).click();
  await whenDone(() => document.querySelector(".search-field") !== null);
  await painted();
  const field = document.querySelector<HTMLInputElement>(".search-field")!;
  const titles = () => [...document.querySelectorAll(".chat-list .chat-row-title")];
  const needle = text.toLowerCase();
  // Narrowed: every row shown holds the text (the unsearched list has rows without it).
  const narrowed = () => rows() > 0 && titles().every((t) => (t.textContent ?? "").toLowerCase().includes(needle));
  const start = performance.now();
  type(field, text);
  await whenDone(narrowed);
  await painted();
  return { ms: performance.now() - start, rows: rows() };
};

setHomeDir(await bridge.homeDir().catch(() => ""));
await initAuth();
await loadSettings();
patchSettings({ sidebarView: VIEW });
applyTheme();
window.__ready = true;
