import { memo, useCallback, useEffect, useImperativeHandle, useRef, useState, type ReactNode, type Ref, type RefObject } from "react";
import { ArrowDown } from "lucide-react";
import { bridge } from "../bridge/current";
import { chatApi } from "../chat/chat_api";
import { useRunStore } from "../chat/hooks";
import { lastModelByChat, type DraftAttachment, type RunToggles } from "../chat/send";
import type { LiveRun, LocalMessage } from "../chat/types";
import { useChat, type ChatController } from "../chat/use_chat";
import { ModelPicker } from "../models/picker";
import { Composer } from "../composer/composer";
import type { ComposerCommand, ComposerHandle } from "../composer/types";
import { fileApi } from "../lib/api";
import { invoke } from "../lib/invoke";
import { FileLinkContext } from "../markdown/markdown";
import { plural } from "../lib/format";
import { errorText } from "../lib/invoke";
import { useSettings } from "../lib/settings";
import { AssistantMessage } from "../messages/assistant_message";
import { UserMessage } from "../messages/user_message";
import { agentLiveState, viewMessage, visionNote, type LiveState } from "../messages/view_message";
import { StartScreen } from "../start/start_screen";
import { todosOf } from "../steps/todo_list";
import { toast } from "../ui/toast";
import { ChatHeader } from "./chat_header";
import { contextUse, costHistory, textHistory } from "./composer_values";
import { chatMarkdown, exportName } from "./export";
import { FindBar } from "./find_bar";
import { followRunEnds, sendWhileStreaming, useFollowUps } from "./queue";
import { QueueList } from "./queue_list";
import { ShareDialog } from "./share_dialog";
import { homeDir } from "../lib/paths";
import { SidePane, type ComposerOps, type FileRequest, type PaneTab } from "../workspace/pane";
import { changeTotals, fileChanges } from "../workspace/shared/file_changes";
import { useWindowHeight } from "./sizes";
import { TodoPanel } from "./todo_panel";
import { MessageList, type MessageListHandle } from "./message_list";
import { useStickToEnd } from "./stick_to_end";
import { TrustBanner } from "./trust_banner";
import "./chat_view.css";
import { placeAnswer } from "../media/store";
import { MediaStatus } from "../media/media_status";
import { useMediaStore } from "../media/use_media";
import { askConfirm } from "../ui/confirm";

// The main column for one chat: header, message list with find, and above the composer the to-do
// panel of the running answer, the project trust banner and the follow-up queue.

export { STICK_PX } from "./stick_to_end";
export const FOOTER_MIN_HEIGHT = 701;
export const RESUME_TEXT = "Продолжай с того места, где остановился.";
export const DELETE_QUESTION = "Удалить этот чат? Вернуть его будет нельзя.";
export const DROP_TITLE = "Перетащите файлы сюда";
export const DROP_NOTE = "Из файлового менеджера — они прикрепятся к вопросу";

/** What the window frame may ask of the chat view on screen (key bindings, menu commands). */
export interface ChatViewCommands {
  openFind: () => void;
  focusComposer: () => void;
  openAttachMenu: () => void;
  takeScreenshot: () => void;
  insertText: (text: string) => void;
  /** Scrolls the list to a message of the chat, drawing it first if need be; false when the chat has none of that id. */
  showMessage: (id: string) => boolean;
}

/** What the window frame asks of the chat view through its ref. */
export interface ChatViewHandle {
  find(): void;
  focus(): void;
  attach(): void;
  screenshot(): void;
  /** Puts a text into the composer. */
  ask(text: string): void;
  toggleChanges(): void;
  openFile(path: string): void;
  /** Scrolls the list to a message of the chat; false when the chat has none of that id. */
  showMessage(id: string): boolean;
}

/** The commands of the chat view on screen, or null while none is. */
export const chatViewCommands: { current: ChatViewCommands | null } = { current: null };

/** The rewind question for a message with `steps` file changes after it. */
export function rewindQuestion(role: "user" | "assistant", steps: number): string {
  const changes = plural(steps, "правка", "правки", "правок");
  if (role === "assistant") {
    const f = steps > 0 ? `, а ${changes} файлов, сделанные агентом после него, отменятся` : "";
    return `Откатить к этому ответу?\n\nВсё после него уйдёт из чата${f}.`;
  }
  const f = steps > 0 ? `, а ${changes} файлов, сделанные агентом после вопроса, отменятся` : "";
  return `Откатить к этому вопросу?\n\nОн и всё после него уйдут из чата${f}. Текст вопроса вернётся в поле ввода.`;
}

const placeholder = (id: string): LocalMessage => ({ id, role: "assistant", content: "", status: "streaming", createdAt: 0 });

const showError = (e: unknown) => void toast(errorText(e), "error");

export const REVEALED_NOTE = "Это программа или скрипт — показал в папке, запускать по ссылке не стал";

interface LinkAction {
  action: "opened" | "revealed" | "pane";
  path: string;
  line?: number | null;
}

/** A file link of an answer, resolved by the back end against the chat's folder. */
async function openFileLink(href: string, cwd: string | undefined, toPane: (path: string, line: number | null) => void): Promise<void> {
  try {
    const result = await invoke<LinkAction>("open_link", { href, cwd: cwd ?? null });
    if (result?.action === "revealed") toast(REVEALED_NOTE);
    else if (result?.action === "pane" && result.path) toPane(result.path, typeof result.line === "number" ? result.line : null);
  } catch (e) {
    toast(`Не удалось открыть: ${errorText(e)}`, "error");
  }
}

/** The size of what a live run has produced, so that the list follows it while it grows. */
function liveSize(run: LiveRun | undefined): string {
  if (!run) return "";
  let text = 0;
  let reasoning = 0;
  for (const b of run.blocks) {
    if (typeof b.text === "string") text += b.text.length;
    if (typeof b.thinking === "string") reasoning += b.thinking.length;
  }
  const outputs = Object.values(run.outputs).reduce((n, o) => n + o.length, 0);
  return `${text}:${reasoning}:${run.blocks.length}:${outputs}:${run.asks.length}`;
}

interface MessageActions {
  toggles: RunToggles;
  rewind: (m: LocalMessage) => void;
  fork: (m: LocalMessage) => void;
}

interface MessageItemProps {
  chat: ChatController;
  message: LocalMessage;
  /** The message's live run as the store has it now (a new object after every change). */
  run: LiveRun | undefined;
  seq: number;
  lastAnswer: boolean;
  lastMessage: boolean;
  /** The newest controller and actions: a button acts on the chat as it is when pressed. */
  latest: RefObject<{ chat: ChatController; actions: MessageActions }>;
  question: LocalMessage | undefined;
  /** A media run draws this answer: its placeholder shows the run's status line. */
  mediaRun: boolean;
}

/**
 * Whether a message draws the same as before. The view draws again on every delta of a streaming
 * answer (it follows the growing end); the other messages compare what they show, so that a delta
 * draws only the answer it belongs to.
 */
function sameItem(a: MessageItemProps, b: MessageItemProps): boolean {
  if (a.message !== b.message || a.run !== b.run || a.seq !== b.seq || a.lastAnswer !== b.lastAnswer || a.lastMessage !== b.lastMessage) return false;
  if (a.question !== b.question || a.mediaRun !== b.mediaRun || a.latest !== b.latest) return false;
  const x = a.chat;
  const y = b.chat;
  if (x.chatId !== y.chatId || x.streaming !== y.streaming || x.mediaBusy !== y.mediaBusy || x.models !== y.models) return false;
  const id = a.message.id;
  if (a.message.role === "user") return x.filesAfter(id) === y.filesAfter(id);
  const model = a.message.model;
  return !model || (x.modelLabel(model) === y.modelLabel(model) && x.modelOf(model)?.price === y.modelOf(model)?.price);
}

const MessageItem = memo(function MessageItem({ chat, message, run, seq, lastAnswer, lastMessage, latest, question, mediaRun }: MessageItemProps) {
  const view = viewMessage(message, chat.chatId ?? "", seq);
  const busy = chat.streaming || chat.mediaBusy;
  const status = message.status === "streaming" && !run && !chat.mediaBusy ? "stopped" : view.status;
  const now = () => latest.current;
  if (message.role === "user") {
    return (
      <li data-role="user" data-status={status} data-id={message.id}>
        <UserMessage
          message={view}
          filesAfter={chat.filesAfter(message.id)}
          onEdit={busy ? undefined : (text, revert) => now().chat.editAndResend(message.id, text, revert, now().actions.toggles)}
          onRewind={busy ? undefined : () => now().actions.rewind(message)}
        />
      </li>
    );
  }
  const thisStreams = message.status === "streaming" && (run !== undefined || chat.mediaBusy);
  const service = view.model ? chat.modelOf(view.model) : undefined;
  const entry = chat.models.find((e) => e.id === view.model) ?? null;
  const note = run && question ? visionNote(entry, viewMessage(question, chat.chatId ?? "", seq - 1)) : "";
  const answer = (live: LiveState | null) => (
    <AssistantMessage
      message={view}
      live={live}
      label={view.model ? chat.modelLabel(view.model) || view.model : ""}
      last={lastAnswer}
      price={service?.price ?? null}
      thinkToggle={entry?.thinkToggle}
      onRetry={lastAnswer && !busy ? () => void now().chat.retry(now().actions.toggles).catch(showError) : undefined}
      onResume={lastAnswer && lastMessage && !chat.streaming ? () => void now().chat.send(RESUME_TEXT, [], now().actions.toggles).catch(showError) : undefined}
      onRewind={busy || lastMessage ? undefined : () => now().actions.rewind(message)}
      onFork={thisStreams ? undefined : () => now().actions.fork(message)}
      onStop={thisStreams && chat.mediaBusy ? () => now().chat.stopMedia() : undefined}
    />
  );
  return (
    <li data-role="assistant" data-status={status} data-id={message.id}>
      {answer(run ? agentLiveState(run, note) : mediaRun ? { status: <MediaStatus msgId={message.id} /> } : null)}
    </li>
  );
}, sameItem);

export function ChatView(props: {
  chatId: string | null;
  onCreated: (chatId: string) => void;
  folder?: string;
  onDeleted?: (chatId: string) => void;
  openRemoteFolder?: () => Promise<string | null>;
  /** Opens a new chat, in the given project folder when there is one ("/clear"). */
  onNewChat?: (folder?: string) => void;
  ref?: Ref<ChatViewHandle>;
  /** Connect a model: the frame opens the models settings. */
  onConnect?: () => void;
  /** Whether the side pane is open, for the frame's layout. */
  onPaneChange?: (open: boolean) => void;
  /** Placed first in the header: the frame's buttons while its sidebar is out of the row. */
  headerStart?: ReactNode;
  /** The frame's command centre and terminal panel, offered as header buttons. */
  onCommandCentre?: () => void;
  onTerminal?: () => void;
}) {
  const { chatId, onCreated, folder, onDeleted, onNewChat } = props;
  const onConnect = props.onConnect ?? (() => {});
  const chat = useChat(chatId, onCreated, folder);
  const settings = useSettings();
  const store = useRunStore();
  const composer = useRef<ComposerHandle | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  const messages = useRef<MessageListHandle | null>(null);
  const latest = useRef<{ chat: ChatController; actions: MessageActions }>(null!);
  const windowHeight = useWindowHeight();
  const queue = useFollowUps(chatId);
  const [findOpen, setFindOpen] = useState(false);
  const [findFocus, setFindFocus] = useState(0);
  const [shareOpen, setShareOpen] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(0);
  const [dragging, setDragging] = useState(false);
  const toggles: RunToggles = { webSearch: settings.toggles.webSearch, thinking: settings.toggles.thinking, mode: settings.toggles.mode };

  const [paneTab, setPaneTab] = useState<PaneTab | null>(null);
  const [fileRequest, setFileRequest] = useState<FileRequest | null>(null);

  useEffect(() => followRunEnds(), []);
  useEffect(() => {
    store.setViewing(chatId);
    return () => store.setViewing(null);
  }, [store, chatId]);

  // A run learned after a reload may write a message that the stored chat does not hold yet.
  const run = chatId ? store.ofChat(chatId) : undefined;
  const unsaved = run && !chat.messages.some((m) => m.id === run.msgId) ? run : undefined;
  let shown = unsaved ? [...chat.messages, placeholder(unsaved.msgId)] : chat.messages;
  // A picture or video answer is drawn from its run until the finished message is in the chat.
  const media = useMediaStore();
  const mediaRuns = chatId ? media.ofChat(chatId) : [];
  const mediaIds = new Set(mediaRuns.map((m) => m.msgId));
  for (const m of mediaRuns) {
    if (shown.some((x) => x.id === m.msgId)) continue;
    const answer: LocalMessage = { ...placeholder(m.msgId), model: m.model, attachments: [], createdAt: Math.floor(m.started / 1000) };
    shown = placeAnswer(shown, answer, m.askId);
  }
  const lastAnswer = shown.findLastIndex((m) => m.role === "assistant");
  const agentStreaming = run !== undefined;
  const busy = chat.streaming || agentStreaming;

  // The streaming answer counts with the live blocks of its run, not the stored ones.
  const changes = fileChanges(shown.filter((m) => m.role === "assistant").map((m) => (run && m.id === run.msgId ? run.blocks : m.blocks)));
  const changesRef = useRef(changes.length);
  changesRef.current = changes.length;
  const togglePane = useCallback((tab: PaneTab) => {
    setFileRequest(null);
    setPaneTab((open) => (open === tab ? null : tab));
  }, []);
  const openInPane = useCallback((path: string, line: number | null) => {
    setFileRequest((prev) => ({ path, line, seq: (prev?.seq ?? 0) + 1 }));
    setPaneTab("files");
  }, []);
  const { onPaneChange } = props;
  const paneOpen = paneTab !== null;
  useEffect(() => onPaneChange?.(paneOpen), [onPaneChange, paneOpen]);
  const composerOps: ComposerOps = {
    addPath: (path) => composer.current?.addPaths([path]),
    insert: (text) => composer.current?.insertText(text),
  };

  const empty = chatId === null || (!chat.loading && shown.length === 0);
  const follow = useStickToEnd(list, !empty, [shown.length, liveSize(run), chatId, empty]);
  const { stick, leave } = follow;
  useEffect(() => stick(), [chatId, stick]);
  // Find searches the drawn text: while it is open the whole chat is drawn, also a chat opened or
  // read in meanwhile.
  useEffect(() => {
    if (findOpen) messages.current?.showAll();
  }, [findOpen, chatId, shown.length]);
  const showMessage = useCallback(
    (id: string) => {
      if (!messages.current?.showMessage(id)) return false;
      // A jump is the user's own move away from the end: the list stays at that message.
      leave();
      return true;
    },
    [leave],
  );

  // The permission mode reaches the running agent when the answer starts and after every change.
  const mode = settings.toggles.mode;
  useEffect(() => {
    if (agentStreaming && chatId) void store.setMode(chatId, mode);
  }, [agentStreaming, chatId, mode, store]);

  // Steering notes of an ended run that the queue did not take go out as soon as the chat is idle.
  const leftovers = chatId ? store.hasLeftovers(chatId) : false;
  useEffect(() => {
    if (!chatId || !leftovers || busy || chat.loading || !chat.model || lastModelByChat.has(chatId)) return;
    const text = store.takeLeftovers(chatId).join("\n\n");
    void chat.send(text, [], toggles).catch(showError);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chatId, leftovers, busy, chat.loading, chat.model]);

  useEffect(
    () =>
      bridge.onDragDrop((e) => {
        if (e.type === "enter" || e.type === "over") setDragging(true);
        else setDragging(false);
        if (e.type === "drop" && Array.isArray(e.paths) && e.paths.length > 0) composer.current?.addPaths(e.paths);
      }),
    [],
  );

  useEffect(() => {
    chatViewCommands.current = {
      openFind: () => {
        setFindOpen(true);
        setFindFocus((n) => n + 1);
      },
      focusComposer: () => composer.current?.focus(),
      openAttachMenu: () => composer.current?.openAttachMenu(),
      takeScreenshot: () => composer.current?.takeScreenshot(),
      insertText: (text) => composer.current?.insertText(text),
      showMessage,
    };
    return () => {
      chatViewCommands.current = null;
    };
  }, [showMessage]);

  useImperativeHandle(
    props.ref,
    () => ({
      find: () => {
        setFindOpen(true);
        setFindFocus((n) => n + 1);
      },
      focus: () => composer.current?.focus(),
      attach: () => composer.current?.openAttachMenu(),
      screenshot: () => composer.current?.takeScreenshot(),
      ask: (text) => composer.current?.insertText(text),
      toggleChanges: () => setPaneTab((open) => (open !== null ? null : changesRef.current > 0 ? "changes" : "files")),
      openFile: (path) => openInPane(path, null),
      showMessage,
    }),
    [openInPane, showMessage],
  );

  const onSend = async (text: string, drafts: DraftAttachment[], sent: RunToggles) => {
    if (agentStreaming) return sendWhileStreaming(chatId, chat.model, text, drafts, sent);
    stick();
    await chat.send(text, drafts, sent);
  };

  const onCommand = (action: ComposerCommand, arg: string) => {
    if (action === "compact") void chat.compact(arg, toggles).catch(showError);
    else if (action === "model") setPickerOpen((n) => n + 1);
    else if (action === "new") onNewChat?.(chat.cwd);
  };

  const rewind = async (m: LocalMessage) => {
    if (!(await askConfirm(rewindQuestion(m.role, chat.filesAfter(m.id)), "Откатить"))) return;
    try {
      await chat.rewind(m.id, m.role === "assistant");
      if (m.role === "user") composer.current?.setText(m.content);
    } catch (e) {
      toast("Не откатилось: " + errorText(e), "error");
    }
  };
  const fork = async (m: LocalMessage) => {
    try {
      const id = await chat.fork(m.id);
      if (id) onCreated(id);
    } catch (e) {
      showError(e);
    }
  };
  const exportChat = async () => {
    if (!chatId) return;
    try {
      const stored = await chatApi.get(chatId);
      const saved = await fileApi.saveText(exportName(stored.title), chatMarkdown(stored, (id) => chat.modelLabel(id) || id));
      if (saved) toast("Чат сохранён");
    } catch (e) {
      showError(e);
    }
  };
  const remove = async () => {
    if (!chatId || !(await askConfirm(DELETE_QUESTION, "Удалить"))) return;
    try {
      await chat.remove();
    } catch (e) {
      showError(e);
    }
    onDeleted?.(chatId);
  };

  const todos = todosOf(chat.todos);
  const showTodos = agentStreaming && todos.length > 0 && run.blocks.some((b) => b.type === "tool_use" && b.name === "TodoWrite");
  const label = (id: string) => chat.modelLabel(id) || id;

  const composerElement = (hero: boolean) => (
    <Composer
      ref={composer}
      model={chat.model}
      busy={busy}
      onSend={onSend}
      onCommand={onCommand}
      history={textHistory(chat.messages)}
      onStop={() => void chat.stop()}
      onConnect={onConnect}
      autoFocus
      hero={hero}
      folder={chat.cwd}
      onFolder={chat.setCwd}
      contextTokens={contextUse(chat.messages, run)}
      draftKey={chatId ?? "new"}
      kind={chat.kind}
      kinds={chat.kinds}
      onKind={chat.chooseKind}
      costHistory={costHistory(chat.messages, chat.model?.id)}
      pickRemoteFolder={props.openRemoteFolder}
      picker={<ModelPicker models={chat.models} current={chat.model} onChange={chat.chooseModel} onConnect={onConnect} loading={chat.catalogLoading} compact />}
    />
  );

  latest.current = { chat, actions: { toggles, rewind: (x) => void rewind(x), fork: (x) => void fork(x) } };
  return (
    <div className="chat-view relative flex h-full min-w-0 bg-bg text-fg">
      <div className="flex min-w-0 flex-1 flex-col">
        <ChatHeader
          chat={chat}
          pickerOpen={pickerOpen}
          start={props.headerStart}
          onConnect={onConnect}
          tools={{ commandCentre: props.onCommandCentre, terminal: props.onTerminal }}
          pane={{
            tab: paneTab,
            changed: changes.length > 0 ? { files: changes.length, ...changeTotals(changes) } : null,
            toggle: togglePane,
          }}
          actions={{
            onRename: (title) => void chat.rename(title).catch(showError),
            onExport: () => void exportChat(),
            onShare: () => setShareOpen(true),
            onDelete: () => void remove(),
          }}
        />
        {empty ? (
          <StartScreen kind={chat.kind} noModels={chat.noModels} composer={composerElement(true)} composerRef={composer} onConnect={onConnect} />
        ) : (
          <>
            <div className="relative min-h-0 flex-1">
              {chat.loading && <div className="loading-bar shimmer absolute inset-x-0 top-0 h-0.5" role="progressbar" aria-label="Загрузка чата" />}
              {findOpen && (
                <FindBar
                  list={list}
                  focusKey={findFocus}
                  onClose={() => {
                    setFindOpen(false);
                    composer.current?.focus();
                  }}
                />
              )}
              <FileLinkContext.Provider value={(href) => void openFileLink(href, chat.cwd, openInPane)}>
              <div ref={list} className="chat-scroll h-full overflow-y-auto" onScroll={follow.onScroll}>
                <MessageList
                  key={chatId}
                  ref={messages}
                  items={shown}
                  scroller={list}
                  className="messages mx-auto flex max-w-3xl flex-col gap-4 px-6 py-6"
                  render={(m, i) => (
                    <MessageItem
                      chat={chat}
                      message={m}
                      run={chat.liveOf(m.id)}
                      seq={i}
                      lastAnswer={i === lastAnswer}
                      lastMessage={i === shown.length - 1}
                      question={m.role === "assistant" ? shown[i - 1] : undefined}
                      mediaRun={mediaIds.has(m.id)}
                      latest={latest}
                    />
                  )}
                />
              </div>
              </FileLinkContext.Provider>
              {follow.showDown && (
                <button
                  type="button"
                  className="scroll-down absolute bottom-3 left-1/2 flex h-9 w-9 -translate-x-1/2 items-center justify-center rounded-full border border-line bg-surface shadow-float"
                  title="К последнему сообщению"
                  aria-label="Вниз"
                  onClick={follow.down}
                >
                  <ArrowDown size={16} />
                </button>
              )}
            </div>
            <div className="mx-auto flex w-full max-w-3xl flex-col gap-2 px-6 pb-3">
              {showTodos && <TodoPanel key={chatId} todos={todos} running={agentStreaming} windowHeight={windowHeight} />}
              {chatId && chat.cwd && <TrustBanner cwd={chat.cwd} />}
              {chatId && <QueueList chatId={chatId} items={queue} streaming={agentStreaming} />}
              {composerElement(false)}
              {windowHeight >= FOOTER_MIN_HEIGHT && <p className="chat-footer text-center text-xs text-fg3">«Кавра» может ошибаться. Проверяйте важное.</p>}
            </div>
          </>
        )}
      </div>
      {paneTab && (
        <SidePane
          tab={paneTab}
          root={chat.cwd || homeDir()}
          changes={changes}
          onTab={(tab) => {
            setFileRequest(null);
            setPaneTab(tab);
          }}
          onClose={() => {
            setFileRequest(null);
            setPaneTab(null);
          }}
          composer={composerOps}
          file={fileRequest}
        />
      )}
      {chatId && <ShareDialog chatId={chatId} open={shareOpen} onClose={() => setShareOpen(false)} label={label} />}
      {dragging && (
        <div className="drop-overlay pointer-events-none absolute inset-0 z-40 flex flex-col items-center justify-center gap-1 bg-[var(--overlay)]">
          <p className="text-lg font-semibold text-fg">{DROP_TITLE}</p>
          <p className="text-sm text-fg2">{DROP_NOTE}</p>
        </div>
      )}
    </div>
  );
}
