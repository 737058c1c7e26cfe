import "../theme/theme.css";
import { useEffect, useState } from "react";
import { bridge } from "../bridge/current";
import { setHomeDir } from "../lib/paths";
import { startPage } from "../lib/startup";
import { setTheme } from "../lib/theme";
import { openRemoteFolder, RemoteFolderDialogHost } from "../remote/remote_dialog";
import { TerminalPanel } from "../terminal/terminal_panel";

// The mock build's page of the terminal panel and the remote-folder dialog, standing where the
// main window's frame puts them. Ctrl+J toggles the panel from a window handler in the capture
// phase, as the frame's one key handler does. Query parameter `theme` (light or dark). The browser
// checks read the folders the dialog gave in `window.__remoteChosen`.

declare global {
  interface Window {
    __remoteChosen?: (string | null)[];
  }
}

const params = new URLSearchParams(location.search);
const THEME = params.get("theme");
const FOLDER = "/home/user/proj";

function Check() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey && e.code === "KeyJ") {
        e.preventDefault();
        e.stopPropagation();
        setOpen((o) => !o);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  const pick = async () => {
    const url = await openRemoteFolder();
    (window.__remoteChosen ??= []).push(url);
  };
  return (
    <div className="flex h-full flex-col bg-bg text-fg">
      <header className="flex h-14 shrink-0 items-center gap-2 border-b border-line px-4">
        <span className="flex-1 font-semibold">Сборка и тесты проекта</span>
        <button type="button" className="btn btn-secondary btn-sm" onClick={() => void pick()}>
          Папка на сервере…
        </button>
        <button type="button" className="btn btn-secondary btn-sm" onClick={() => setOpen((o) => !o)}>
          Терминал
        </button>
      </header>
      <main className="min-h-0 flex-1 p-6 text-sm text-fg3">Чат проекта ~/proj</main>
      <TerminalPanel open={open} folder={() => FOLDER} onHide={() => setOpen(false)} />
      <RemoteFolderDialogHost />
    </div>
  );
}

async function start(): Promise<void> {
  setHomeDir(await bridge.homeDir().catch(() => ""));
  await startPage(Check, () => {
    if (THEME === "light" || THEME === "dark") setTheme(THEME);
  });
}

void start();
