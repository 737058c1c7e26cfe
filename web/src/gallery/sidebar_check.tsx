import "../theme/theme.css";
import { useRef, useState } from "react";
import { bridge } from "../bridge/current";
import { runStore } from "../chat/run_store";
import { appApi } from "../lib/api";
import { initAuth } from "../lib/auth";
import { setHomeDir } from "../lib/paths";
import { setSiteBase } from "../lib/site";
import { startPage } from "../lib/startup";
import { setTheme } from "../lib/theme";
import { Sidebar, type SidebarHandle } from "../sidebar/sidebar";
import { UpdateDot } from "../sidebar/update_dot";

// The mock build's page of the sidebar beside a stand-in of the chat area. The callbacks the frame
// would get are logged in `window.__sidebarLog`; `window.__sidebar` is the sidebar's handle and
// `window.__remoteAnswer` what the stand-in remote-folder dialog answers. Query parameter `theme`.

declare global {
  interface Window {
    __sidebarLog?: unknown[][];
    __sidebar?: SidebarHandle | null;
    __remoteAnswer?: string | null;
  }
}

const THEME = new URLSearchParams(location.search).get("theme");
const log: unknown[][] = [];
window.__sidebarLog = log;

function Check() {
  const [current, setCurrent] = useState<string | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const sidebar = useRef<SidebarHandle>(null);
  const note = (...entry: unknown[]) => {
    log.push(entry);
    setLines((l) => [...l.slice(-8), JSON.stringify(entry)]);
  };
  window.__sidebar = sidebar.current;
  return (
    <div className="app-shell flex h-full">
      <Sidebar
        ref={(h) => {
          sidebar.current = h;
          window.__sidebar = h;
        }}
        currentChatId={current}
        onOpen={(id, folder) => {
          note("open", id, folder ?? null);
          setCurrent(id);
        }}
        onToggle={() => note("toggle")}
        onOpenSettings={(section) => note("settings", section)}
        openRemoteFolder={async () => {
          note("remote");
          return window.__remoteAnswer ?? null;
        }}
      />
      <main className="app-card m-2 ml-0 flex min-w-0 flex-1 flex-col">
        <header className="flex h-12 items-center gap-2 border-b border-line px-4 text-sm text-fg3">
          <UpdateDot />
          <span className="current-chat">{current ?? "новый чат"}</span>
        </header>
        <pre className="check-log selectable p-4 text-xs text-fg3">{lines.join("\n")}</pre>
      </main>
    </div>
  );
}

async function start(): Promise<void> {
  const info = await appApi.info().catch(() => null);
  setSiteBase(info?.site ?? "");
  setHomeDir(await bridge.homeDir().catch(() => ""));
  await initAuth();
  await startPage(Check, () => {
    if (THEME === "light" || THEME === "dark") setTheme(THEME);
    void runStore().init();
  });
}

void start();
