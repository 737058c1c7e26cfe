import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { PanelLeft, SquarePen } from "lucide-react";
import { bridge } from "../bridge/current";
import { chatApi } from "../chat/chat_api";
import type { LocalChat } from "../chat/types";
import { ChatView, type ChatViewHandle } from "../chatview/chat_view";
import { followUps } from "../chatview/queue";
import { discardDraft } from "../composer/drafts";
import { appApi, onUiCommand, type UiCommand } from "../lib/api";
import { errorText, invoke, listen } from "../lib/invoke";
import { isMac } from "../lib/platform";
import { queryClient, queryKeys } from "../lib/query";
import { getSettings, patchSettings, useSettings } from "../lib/settings";
import { setPendingPath, takePendingPath } from "../main/pending_path";
import { openRemoteFolder, RemoteFolderDialogHost } from "../remote/remote_dialog";
import { Sidebar, type SidebarHandle, type SidebarProps } from "../sidebar/sidebar";
import { UpdateDot } from "../sidebar/update_dot";
import { TerminalPanel } from "../terminal/terminal_panel";
import { toast } from "../ui/toast";
import type { CentreTarget } from "./actions";
import { WindowAttention } from "./attention";
import { CommandCentre } from "./command_centre";
import { BINDING_COMMANDS, DEFAULT_KEYBINDINGS, effectiveKeys, keyCapture, keyComboOf, keysLabel, zoomAfter } from "./keys";
import { chatHistory, isNarrow, routeOf } from "./routes";
import { settingsDialog, type SettingsRequest } from "./settings_seam";

// The main window's frame: the sidebar (in the row, or as a drawer over a narrow window), the chat
// view with the terminal panel below it, the command centre and the dialogs; the routes, UI commands
// and shortcuts that reach them.

interface View {
  /** The chat on screen; null for a new chat. */
  chat: string | null;
  /** Raised on every opening, so that the chat view starts afresh. */
  key: number;
  /** The folder of a new chat. */
  cwd?: string;
}

interface FrameOps {
  navigate: (id: string | null, folder?: string) => void;
  openPath: (path: string) => void;
  runUiCommand: (command: UiCommand) => void;
}

let mounted: FrameOps | null = null;
let readyAsked = false;

/** Opens a front-end path: a chat, a new chat or a settings section; any other path is ignored. */
export function openPath(path: string): void {
  mounted?.openPath(path);
}

/** Runs a UI command of the tray, the menus or the keyboard; unknown names are ignored. */
export function runUiCommand(command: UiCommand): void {
  mounted?.runUiCommand(command);
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    // The page's own box follows the viewport even when a resize event is coalesced away (an
    // emulated viewport changed under load), and the read below catches a change made before
    // this effect ran.
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(onResize);
    observer?.observe(document.documentElement);
    onResize();
    return () => {
      window.removeEventListener("resize", onResize);
      observer?.disconnect();
    };
  }, []);
  return width;
}

/** Whether a cached chat list still holds the chat; with no list cached, every chat counts. */
function cachedExistence(): ((id: string) => boolean) | undefined {
  const lists = queryClient
    .getQueriesData<LocalChat[]>({ queryKey: ["local-chats"] })
    .map(([, data]) => data)
    .filter((data): data is LocalChat[] => Array.isArray(data));
  if (lists.length === 0) return undefined;
  return (id) => lists.some((list) => list.some((c) => c.id === id));
}

export function Frame() {
  const settings = useSettings();
  const [view, setView] = useState<View>({ chat: null, key: 0 });
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [paneOpen, setPaneOpen] = useState(false);
  const [settingsRequest, setSettingsRequest] = useState<SettingsRequest | null>(null);
  const [terminalOpen, setTerminalOpen] = useState(false);
  const [centreOpen, setCentreOpen] = useState(false);
  const width = useWindowWidth();
  const narrow = isNarrow(width, paneOpen);

  const history = useRef(chatHistory.initial());
  const viewRef = useRef(view);
  viewRef.current = view;
  const narrowRef = useRef(narrow);
  narrowRef.current = narrow;
  const chatView = useRef<ChatViewHandle | null>(null);
  const sidebar = useRef<SidebarHandle | null>(null);
  const focusAfterOpening = useRef(false);

  // Every operation reads the frame through refs, so one set of them serves the page's life.
  const ops = useMemo(() => {
    const navigate = (id: string | null, folder?: string) => {
      history.current = chatHistory.open(history.current, id);
      focusAfterOpening.current = true;
      setView((v) => ({ chat: id, key: v.key + 1, cwd: folder }));
      setDrawerOpen(false);
    };
    const step = (dir: -1 | 1) => {
      const next = chatHistory.step(history.current, dir, cachedExistence());
      if (!next) return;
      history.current = next.history;
      focusAfterOpening.current = true;
      setView((v) => ({ chat: next.chat, key: v.key + 1 }));
    };
    const openSettings = (section: string, adding = false) => {
      setSettingsRequest({ section, adding });
      setDrawerOpen(false);
    };
    const toggleSidebar = () => {
      if (narrowRef.current) setDrawerOpen((open) => !open);
      else patchSettings({ sidebar: !getSettings().sidebar });
    };
    const folder = (): string | null => {
      const v = viewRef.current;
      if (v.chat === null) return v.cwd || null;
      return queryClient.getQueryData<LocalChat>(queryKeys.localChat(v.chat))?.cwd || null;
    };
    const openPath = (path: string) => {
      const route = routeOf(path);
      if (!route) return;
      if (route.kind === "settings") return openSettings(route.section);
      // A path from outside the page (the quick window, a deep link) may name a chat written after
      // the lists were read, or while the first read is under way: without a fresh list the sidebar
      // would not show it and back and forward would skip it.
      if (route.kind === "chat" && cachedExistence()?.(route.id) !== true) {
        void queryClient.invalidateQueries({ queryKey: ["local-chats"] });
      }
      navigate(route.kind === "chat" ? route.id : null);
    };
    const runUiCommand = ({ name, path }: UiCommand) => {
      const cv = chatView.current;
      switch (name) {
        case "new-chat":
          return navigate(null);
        case "settings":
          return openSettings("general");
        case "search":
          return setCentreOpen((open) => !open);
        case "toggle-sidebar":
          return toggleSidebar();
        case "toggle-terminal":
          return setTerminalOpen((open) => !open);
        case "toggle-changes":
          return cv?.toggleChanges();
        case "back":
          return step(-1);
        case "forward":
          return step(1);
        case "attach":
          return cv?.attach();
        case "screenshot":
          return cv?.screenshot();
        case "find":
          return cv?.find();
        case "open":
          if (typeof path === "string") openPath(path);
          return;
      }
    };
    /** A chat the view created: the new chat's entry takes its id and the view keeps its state. */
    const created = (id: string) => {
      const h = history.current;
      if (viewRef.current.chat === null && h.list[h.at] === null) {
        history.current = chatHistory.created(h, id);
        setView((v) => ({ ...v, chat: id }));
      } else {
        navigate(id);
      }
    };
    const deleted = (id: string) => {
      if (viewRef.current.chat === id) navigate(null);
    };
    return { navigate, step, openSettings, toggleSidebar, folder, openPath, runUiCommand, created, deleted };
  }, []);

  // Start-up: the subscriptions first, then the back end learns the page is ready and hands over
  // the path a deep link or the quick window left for it. A layout effect, so that this comes before
  // the chat view's own loads and the window shows without waiting for them.
  useLayoutEffect(() => {
    mounted = ops;
    const offs = [
      listen("chats:changed", () => void queryClient.invalidateQueries({ queryKey: ["local-chats"] })),
      // A chat another window saved (an answer asked from the quick window) is read anew here,
      // its title in the lists included; this page's own saves are already in its cache.
      listen<{ id?: unknown; window?: unknown }>("chat:saved", (saved) => {
        if (!saved || typeof saved.id !== "string" || saved.window === bridge.window.label) return;
        void queryClient.invalidateQueries({ queryKey: queryKeys.localChat(saved.id) });
        void queryClient.invalidateQueries({ queryKey: ["local-chats"] });
      }),
      onUiCommand((c) => {
        if (c && typeof c === "object" && typeof c.name === "string") {
          ops.runUiCommand({ name: c.name, path: typeof c.path === "string" ? c.path : undefined });
        }
      }),
      chatApi.onChatDeleted((id) => {
        while (followUps.take(id));
        discardDraft(id);
        ops.deleted(id);
      }),
    ];
    if (!readyAsked) {
      readyAsked = true;
      appApi
        .ready()
        .then((path) => {
          setPendingPath(path);
          const pending = takePendingPath();
          if (pending) ops.openPath(pending);
        })
        .catch(() => {});
    }
    return () => {
      for (const off of offs) off();
      if (mounted === ops) mounted = null;
    };
  }, [ops]);

  // One handler for the whole window, in the capture phase: the shortcuts work in every field,
  // the terminal's included. A Mac's menu carries them there instead.
  useEffect(() => {
    if (isMac) return;
    const onKey = (e: KeyboardEvent) => {
      // A shortcut being assigned in the settings takes the press itself.
      if (keyCapture.active) return;
      const combo = keyComboOf(e, false);
      if (!combo) return;
      const bindings = getSettings().keybindings;
      const hit = DEFAULT_KEYBINDINGS.find((b) => effectiveKeys(b.id, bindings) === combo);
      if (!hit) return;
      e.preventDefault();
      e.stopPropagation();
      if (hit.id === "zoom-in" || hit.id === "zoom-out" || hit.id === "zoom-reset") {
        patchSettings({ zoom: zoomAfter(hit.id, getSettings().zoom) });
        return;
      }
      const name = BINDING_COMMANDS[hit.id];
      if (name) ops.runUiCommand({ name });
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [ops]);

  useEffect(() => {
    if (!narrow) setDrawerOpen(false);
  }, [narrow]);

  useEffect(() => {
    if (!focusAfterOpening.current) return;
    focusAfterOpening.current = false;
    chatView.current?.focus();
  }, [view.key]);

  const target = useMemo<CentreTarget>(
    () => ({
      folder: ops.folder,
      newChat: (folder) => ops.navigate(null, folder),
      openChat: (id) => ops.navigate(id),
      openSettings: (section) => ops.openSettings(section),
      toggleTerminal: () => setTerminalOpen((open) => !open),
      toggleSidebar: ops.toggleSidebar,
      // After the centre has gone, so that the find field keeps the focus.
      find: () => setTimeout(() => chatView.current?.find(), 0),
      toggleChanges: () => chatView.current?.toggleChanges(),
      openFile: (path) => chatView.current?.openFile(path),
      openRemoteFolder,
      openIn: (editor, path) => void invoke("open_in", { editor, path }).catch((e: unknown) => toast(errorText(e), "error")),
    }),
    [ops],
  );

  const sidebarProps: SidebarProps = {
    currentChatId: view.chat,
    onOpen: ops.navigate,
    onToggle: ops.toggleSidebar,
    onOpenSettings: ops.openSettings,
    openRemoteFolder,
  };
  const sidebarInRow = !narrow && settings.sidebar;
  const label = (id: string) => keysLabel(effectiveKeys(id, settings.keybindings));
  const headerStart = sidebarInRow ? undefined : (
    <div className="frame-header-start flex shrink-0 items-center gap-1">
      <button type="button" className="icon-btn" title={`Показать панель (${label("sidebar")})`} aria-label="Показать боковую панель" onClick={ops.toggleSidebar}>
        <PanelLeft size={18} />
      </button>
      <button type="button" className="icon-btn" title={`Новый чат (${label("new-chat")})`} aria-label="Новый чат" onClick={() => ops.navigate(null)}>
        <SquarePen size={18} />
      </button>
      <UpdateDot onShow={ops.toggleSidebar} />
    </div>
  );
  const SettingsDialog = settingsDialog();

  return (
    <div className="frame flex h-full w-full overflow-hidden bg-bg text-fg" data-narrow={narrow ? "" : undefined}>
      {sidebarInRow && <Sidebar ref={sidebar} {...sidebarProps} />}
      <div className="frame-main flex min-w-0 flex-1 flex-col">
        <div className="min-h-0 flex-1">
          <ChatView
            key={view.key}
            ref={chatView}
            chatId={view.chat}
            folder={view.cwd}
            onCreated={ops.created}
            onNewChat={(folder) => ops.navigate(null, folder)}
            onDeleted={ops.deleted}
            onConnect={() => ops.openSettings("models", true)}
            onPaneChange={setPaneOpen}
            openRemoteFolder={openRemoteFolder}
            headerStart={headerStart}
            onCommandCentre={() => ops.runUiCommand({ name: "search" })}
            onTerminal={() => ops.runUiCommand({ name: "toggle-terminal" })}
          />
        </div>
        <TerminalPanel open={terminalOpen} folder={ops.folder} onHide={() => setTerminalOpen(false)} />
      </div>
      {narrow && drawerOpen && (
        <div
          className="drawer-overlay fixed inset-0 z-40 flex bg-[var(--overlay)] animate-fade-in"
          onMouseDown={(e) => {
            if (e.target === e.currentTarget) setDrawerOpen(false);
          }}
        >
          <div className="drawer flex h-full shadow-float">
            <Sidebar ref={sidebar} {...sidebarProps} />
          </div>
        </div>
      )}
      <CommandCentre open={centreOpen} onClose={() => setCentreOpen(false)} target={target} />
      <RemoteFolderDialogHost />
      {settingsRequest &&
        (SettingsDialog ? (
          <SettingsDialog request={settingsRequest} folder={ops.folder()} onClose={() => setSettingsRequest(null)} />
        ) : (
          <span hidden className="settings-request" data-section={settingsRequest.section} data-adding={String(settingsRequest.adding)} />
        ))}
      <WindowAttention chatId={view.chat} open={(id) => ops.navigate(id)} />
    </div>
  );
}
