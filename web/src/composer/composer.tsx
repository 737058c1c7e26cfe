import {
  forwardRef,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ClipboardEvent,
  type KeyboardEvent,
} from "react";
import { useQuery } from "@tanstack/react-query";
import { ArrowUp, Brain, FileText, Globe, Loader2, Paperclip, Square, Terminal, Wand2, X, Zap } from "lucide-react";
import { appApi, fileApi } from "../lib/api";
import { useAuth } from "../lib/auth";
import { errorText } from "../lib/invoke";
import { planCovers, planState } from "../lib/plan";
import { meCodeQuery, queryClient, queryKeys, type Plan } from "../lib/query";
import { patchSettings, useSettings } from "../lib/settings";
import { formatSize } from "../lib/format";
import { contextWindow, SERVICE_SOURCE, type ModelKind } from "../models/catalogue";
import { estimateText } from "../messages/cost";
import { Menu, MenuItem } from "../ui/menu";
import { toast } from "../ui/toast";
import type { DraftAttachment } from "../chat/send";
import { fromPath, isLongPaste, pastedFile, pastedText, releasePreviews, type ComposerAttachment } from "./attachments";
import { ContextMeter, FolderPill, ModePill, useSplit } from "./bar";
import { fixNewDraftOnce, loadDraft, removeDraft, saveDraft } from "./drafts";
import { chatEstimate, planSeconds, shortTime } from "./estimate";
import { extensionsQuery, homeQuery, joinRoot, mentionQuery, mentionToken } from "./lookups";
import { builtinPrompt, expandSlash, matchBuiltin, PLAN_TOAST, slashMenu, slashMenuOpen, type MenuEntry } from "./slash";
import type { ComposerHandle, ComposerProps } from "./types";
import { MediaControls } from "../media/controls";
import { EXTENDED_NOTE, textAfterRemoval, useMediaView } from "../media/composer_view";

// The question box: text with drafts, history, slash commands and `@` mentions, attachments, and
// the bar of per-message choices with the send slot. It decides nothing about where a message goes:
// the owner sends, queues or steers what it hands over.

const DRAFT_DELAY_MS = 500;
const MIN_MAX_HEIGHT = 180;
const SCREENSHOT_HINT = "Выделите область — затем нажмите Ctrl+V в поле вопроса";
const KINDS: { id: ModelKind; label: string }[] = [
  { id: "chat", label: "Чат" },
  { id: "image", label: "Картинка" },
  { id: "video", label: "Видео" },
];

interface PlanCode extends Plan {
  warn?: string | null;
  week_pct?: number | null;
  window_pct?: number | null;
}

function placeholderOf(hasModel: boolean, busy: boolean, kind: ModelKind): string {
  if (!hasModel) return "Войдите в Кавра или подключите свой ключ, чтобы спрашивать";
  if (busy) return "Следующий вопрос — уйдёт, когда ответ закончится";
  if (kind === "image") return "Опишите картинку: «кофейня в дождливом Токио, вечер, неон»";
  if (kind === "video") return "Опишите видео: «кот бежит по крыше на закате, камера следует за ним»";
  return "Спросите что угодно";
}

const toDraft = (a: ComposerAttachment): DraftAttachment => (a.path ? { path: a.path, name: a.name } : { blob: a.blob, name: a.name });

/** The note under the text for a covered service model whose plan is spent or nearly so. */
function planNote(plan: PlanCode | null | undefined): string | null {
  if (!plan) return null;
  const name = plan.name ?? "";
  if (plan.blocked) {
    const at = planSeconds(plan.free_at);
    const time = at === null ? "" : shortTime(at);
    if (plan.overflow) return `Лимит «${name}» исчерпан — до ${time} запросы идут с баланса`;
    const when = time.includes(".") ? time : `в ${time}`;
    return `Лимит «${name}» исчерпан — освободится ${when}. Чтобы не ждать, включите на сайте «После лимита — с баланса»`;
  }
  if (plan.warn) {
    const week = plan.warn === "week";
    const p = (week ? plan.week_pct : plan.window_pct) ?? 80;
    return `Израсходовано ${p}% лимита «${name}» ${week ? "за неделю" : "за 5 часов"}`;
  }
  return null;
}

export const Composer = forwardRef<ComposerHandle, ComposerProps>(function Composer(props, ref) {
  const { model, busy, onSend, onCommand, history, onStop, onConnect, autoFocus, hero, folder, onFolder, contextTokens, draftKey, kind, kinds, onKind, picker, costHistory } =
    props;
  const settings = useSettings();
  const toggles = settings.toggles;
  const auth = useAuth();
  const chatKind = kind === "chat";

  const [text, setTextState] = useState("");
  const [attachments, setAttachmentsState] = useState<ComposerAttachment[]>([]);
  const [sending, setSending] = useState(false);
  const [caret, setCaret] = useState(0);
  const [histIndex, setHistIndex] = useState<number | null>(null);
  const [mentionClosedAt, setMentionClosedAt] = useState<number | null>(null);
  const [slashClosed, setSlashClosed] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const [attachOpen, setAttachOpen] = useState(false);

  const box = useRef<HTMLTextAreaElement>(null);
  const attachButton = useRef<HTMLButtonElement>(null);
  const barRef = useRef<HTMLDivElement>(null);
  const leftGroup = useRef<HTMLDivElement>(null);
  const rightGroup = useRef<HTMLDivElement>(null);
  const composing = useRef(false);
  const pendingCaret = useRef<number | null>(null);
  const dirty = useRef(false);
  const latest = useRef({ text, attachments, sending, draftKey });
  latest.current = { text, attachments, sending, draftKey };

  // --- text and attachments, each user change marks the draft for writing ---------------------

  const changeText = useCallback((next: string, caretAt?: number) => {
    dirty.current = true;
    setTextState(next);
    if (caretAt !== undefined) pendingCaret.current = caretAt;
  }, []);
  const changeAttachments = useCallback((edit: (list: ComposerAttachment[]) => ComposerAttachment[]) => {
    dirty.current = true;
    setAttachmentsState(edit);
  }, []);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    const max = Math.max(MIN_MAX_HEIGHT, window.innerHeight * 0.4);
    // An empty box takes its height from its rows alone: a measured height would keep the text
    // size and width of the moment it was taken (and a wrapped placeholder), so the box at rest
    // would not always show its one or two lines.
    const height = text === "" ? 0 : Math.min(el.scrollHeight, max);
    el.style.height = height > 0 ? `${height}px` : "";
    el.style.overflowY = height > 0 && el.scrollHeight > max ? "auto" : "hidden";
    if (pendingCaret.current !== null) {
      const at = pendingCaret.current;
      pendingCaret.current = null;
      el.focus();
      el.setSelectionRange(at, at);
      setCaret(at);
    }
  }, [text]);

  // --- drafts ------------------------------------------------------------------------------

  useEffect(() => {
    fixNewDraftOnce();
    const draft = loadDraft(draftKey);
    dirty.current = false;
    setTextState(draft?.text ?? "");
    setAttachmentsState(draft?.attachments ?? []);
    setHistIndex(null);
    return () => {
      const { text: t, attachments: a, sending: s } = latest.current;
      if (dirty.current && !s) saveDraft(draftKey, t, a);
      dirty.current = false;
    };
  }, [draftKey]);

  useEffect(() => {
    if (!dirty.current || sending) return;
    const timer = setTimeout(() => {
      if (latest.current.sending || latest.current.draftKey !== draftKey) return;
      saveDraft(draftKey, latest.current.text, latest.current.attachments);
      dirty.current = false;
    }, DRAFT_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text, attachments, sending, draftKey]);

  useEffect(() => {
    if (autoFocus || hero) box.current?.focus();
  }, [autoFocus, hero]);

  // After a service model's answer the balance and plan limits change.
  const wasBusy = useRef(busy);
  useEffect(() => {
    if (wasBusy.current && !busy && model?.source === SERVICE_SOURCE) void queryClient.invalidateQueries({ queryKey: queryKeys.me });
    wasBusy.current = busy;
  }, [busy, model?.source]);

  // --- attachments ------------------------------------------------------------------------

  const addPaths = useCallback(
    (paths: readonly string[]) => {
      const added = paths.filter((p) => typeof p === "string" && p !== "").map((p) => fromPath(p));
      if (added.length > 0) changeAttachments((list) => [...list, ...added]);
    },
    [changeAttachments],
  );

  const pickFiles = useCallback(async () => {
    setAttachOpen(false);
    try {
      addPaths((await fileApi.pick()) ?? []);
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, [addPaths]);

  const takeScreenshot = useCallback(async () => {
    setAttachOpen(false);
    try {
      const path = await appApi.capture();
      if (typeof path === "string" && path !== "") addPaths([path]);
      else toast(SCREENSHOT_HINT);
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, [addPaths]);

  const remove = (key: string) => {
    // Picture and video requests point at their files by number; the numbers follow the removal.
    const at = attachments.findIndex((a) => a.key === key);
    if (!chatKind && at >= 0) {
      const next = textAfterRemoval(text, attachments, at);
      if (next !== text) changeText(next);
    }
    changeAttachments((list) => {
      releasePreviews(list.filter((a) => a.key === key));
      return list.filter((a) => a.key !== key);
    });
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = [...(e.clipboardData?.files ?? [])];
    if (files.length > 0) {
      e.preventDefault();
      const now = new Date();
      changeAttachments((list) => [...list, ...files.map((f) => pastedFile(f, now))]);
      return;
    }
    const pasted = e.clipboardData?.getData("text/plain") ?? "";
    if (kind !== "image" && kind !== "video" && isLongPaste(pasted)) {
      e.preventDefault();
      changeAttachments((list) => [...list, pastedText(pasted, list)]);
    }
  };

  // --- slash menu and mentions ----------------------------------------------------------------

  const cwd = folder || null;
  const slashOpen = !slashClosed && slashMenuOpen(text, kind);
  const extensions = useQuery({ ...extensionsQuery(cwd), enabled: chatKind && text.startsWith("/") });
  const slashEntries = useMemo(
    () => (slashOpen ? slashMenu(text, kind, extensions.data ?? { commands: [], skills: [] }) : []),
    [slashOpen, text, kind, extensions.data],
  );
  useEffect(() => {
    if (!text.startsWith("/")) setSlashClosed(false);
  }, [text]);

  const home = useQuery({ ...homeQuery(), enabled: chatKind && !folder });
  const root = folder || home.data || "";
  const token = chatKind ? mentionToken(text, caret) : null;
  useEffect(() => {
    if (mentionClosedAt !== null && token?.start !== mentionClosedAt) setMentionClosedAt(null);
  }, [token?.start, mentionClosedAt]);
  const mentionActive = !!token && token.query.length > 0 && root !== "" && mentionClosedAt !== token.start;
  const mention = useQuery({ ...mentionQuery(root, token?.query ?? ""), enabled: mentionActive });
  const mentionPaths = mentionActive ? (mention.data ?? []) : [];
  const menuLength = mentionPaths.length > 0 ? mentionPaths.length : slashEntries.length;
  useEffect(() => setHighlight(0), [menuLength, token?.query, slashOpen]);

  const takeMention = (path: string) => {
    if (!token) return;
    const inserted = `@${path} `;
    const next = text.slice(0, token.start) + inserted + text.slice(caret);
    changeText(next, token.start + inserted.length);
    addPaths([joinRoot(root, path)]);
  };

  // --- sending -----------------------------------------------------------------------------

  const media = useMediaView(kind, model, attachments, text);
  const canSend = (text.trim() !== "" || attachments.length > 0) && !sending && !!model && !media?.error;

  const runBuiltin = async (name: string, arg: string) => {
    const prompt = builtinPrompt(name as never, arg);
    if (prompt !== null) return onSend(prompt, [], toggles);
    if (name === "plan") {
      patchSettings({ toggles: { mode: "plan" } });
      if (arg) return onSend(arg, [], { ...toggles, mode: "plan" });
      toast(PLAN_TOAST);
      return;
    }
    onCommand(name as "compact" | "new" | "model", arg);
  };

  const send = async () => {
    if (!model) {
      onConnect();
      return;
    }
    if (!canSend) return;
    const sentText = text;
    const sentFiles = attachments;
    removeDraft(draftKey);
    dirty.current = false;
    setTextState("");
    setAttachmentsState([]);
    setHistIndex(null);
    setSending(true);
    latest.current.sending = true;
    try {
      const trimmed = sentText.trim();
      if (trimmed.startsWith("/")) {
        const ext = await queryClient.fetchQuery(extensionsQuery(cwd));
        const builtin = sentFiles.length === 0 && chatKind ? matchBuiltin(trimmed, ext) : null;
        if (builtin) {
          await runBuiltin(builtin.builtin.name, builtin.arg);
          return;
        }
        await onSend(expandSlash(trimmed, ext), sentFiles.map(toDraft), toggles);
      } else {
        await onSend(trimmed, sentFiles.map(toDraft), toggles);
      }
      releasePreviews(sentFiles);
    } catch (e) {
      const now = latest.current;
      if (now.text === "" && now.attachments.length === 0) {
        setTextState(sentText);
        setAttachmentsState(sentFiles);
        saveDraft(draftKey, sentText, sentFiles);
      }
      toast(errorText(e), "error");
    } finally {
      latest.current.sending = false;
      setSending(false);
      box.current?.focus();
    }
  };

  const takeSlash = (entry: MenuEntry) => {
    if (entry.kind === "builtin" && !entry.hint) {
      changeText("");
      removeDraft(draftKey);
      void runBuiltin(entry.name, "").catch((e: unknown) => toast(errorText(e), "error"));
      box.current?.focus();
      return;
    }
    const next = `/${entry.name} `;
    changeText(next, next.length);
  };

  // --- keys ----------------------------------------------------------------------------------

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const imeBusy = composing.current || e.nativeEvent.isComposing || e.keyCode === 229;
    const plain = !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey;
    const wrap = (i: number, n: number) => (i + n) % n;
    if (mentionPaths.length > 0) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setHighlight((h) => wrap(h + (e.key === "ArrowDown" ? 1 : -1), mentionPaths.length));
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        setMentionClosedAt(token?.start ?? null);
        return;
      }
      if ((e.key === "Enter" || e.key === "Tab") && !e.shiftKey && !imeBusy) {
        e.preventDefault();
        takeMention(mentionPaths[Math.min(highlight, mentionPaths.length - 1)]);
        return;
      }
    } else if (slashEntries.length > 0) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setHighlight((h) => wrap(h + (e.key === "ArrowDown" ? 1 : -1), slashEntries.length));
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        setSlashClosed(true);
        return;
      }
      if ((e.key === "Enter" || e.key === "Tab") && !e.shiftKey && !imeBusy) {
        e.preventDefault();
        takeSlash(slashEntries[Math.min(highlight, slashEntries.length - 1)]);
        return;
      }
    }
    if ((e.key === "ArrowUp" || e.key === "ArrowDown") && plain && !imeBusy && (text === "" || histIndex !== null)) {
      const el = e.currentTarget;
      if (e.key === "ArrowUp") {
        if (text.slice(0, el.selectionStart).includes("\n")) return;
        if (histIndex === null) {
          if (history.length === 0) return;
          e.preventDefault();
          setHistIndex(history.length - 1);
          changeText(history[history.length - 1], history[history.length - 1].length);
        } else {
          e.preventDefault();
          if (histIndex === 0) return;
          setHistIndex(histIndex - 1);
          changeText(history[histIndex - 1], history[histIndex - 1].length);
        }
      } else {
        if (text.slice(el.selectionEnd).includes("\n") || histIndex === null) return;
        e.preventDefault();
        if (histIndex < history.length - 1) {
          setHistIndex(histIndex + 1);
          changeText(history[histIndex + 1], history[histIndex + 1].length);
        } else {
          setHistIndex(null);
          changeText("", 0);
        }
      }
      return;
    }
    if (e.key === "Enter" && !e.shiftKey && !imeBusy) {
      e.preventDefault();
      void send();
    }
  };

  // --- the owner's handle -----------------------------------------------------------------------

  useImperativeHandle(
    ref,
    (): ComposerHandle => ({
      addPaths,
      focus: () => box.current?.focus(),
      setText: (t: string) => {
        setHistIndex(null);
        changeText(t, t.length);
        if (latest.current.text === t) {
          box.current?.focus();
          box.current?.setSelectionRange(t.length, t.length);
        }
      },
      insertText: (t: string) => {
        const el = box.current;
        const current = latest.current.text;
        const start = el ? el.selectionStart : current.length;
        const end = el ? el.selectionEnd : current.length;
        const before = current.slice(0, start);
        const insert = before !== "" && !before.endsWith("\n") ? `\n${t}` : t;
        changeText(before + insert + current.slice(end), start + insert.length);
      },
      openAttachMenu: () => setAttachOpen(true),
      takeScreenshot: () => void takeScreenshot(),
    }),
    [addPaths, changeText, takeScreenshot],
  );

  // --- the bar -------------------------------------------------------------------------------

  const service = model?.source === SERVICE_SOURCE;
  const code = useQuery({ ...meCodeQuery(auth.signedIn), enabled: auth.signedIn && service && chatKind }).data as PlanCode | null | undefined;
  const status = service && chatKind ? planState(code, model?.id) : null;
  const reasoning = model?.thinkToggle ? toggles.thinking : !!model?.alwaysThinks;
  const estimate =
    chatKind && service && status === null
      ? chatEstimate(model?.service?.price, costHistory, text, attachments, reasoning, !!model?.webSearch && toggles.webSearch)
      : null;
  const freeAt = planSeconds(code?.free_at);
  const mediaCost = media?.estimate ?? null;
  const costLabel =
    status === "plan"
      ? "по подписке"
      : status === "wait"
        ? `лимит до ${freeAt === null ? "" : shortTime(freeAt)}`
        : estimate
          ? estimateText(estimate.total)
          : mediaCost
            ? estimateText(mediaCost.total)
            : null;
  const sendTitle =
    status === "plan"
      ? `Отправить (Enter) · по подписке «${code?.name ?? ""}»: модель — в лимит подписки, с баланса не списывается`
      : status === "wait"
        ? `Лимит подписки «${code?.name ?? ""}» исчерпан — освободится ${freeAt === null ? "" : shortTime(freeAt)}. Чтобы не ждать, включите на сайте «После лимита — с баланса» (Настройки → Баланс)`
        : estimate
          ? `Отправить (Enter) · ${estimate.explanation}`
          : mediaCost
            ? `Отправить (Enter) · примерно ${estimateText(mediaCost.total)}${mediaCost.extended ? EXTENDED_NOTE : ""}`
            : "Отправить (Enter)";
  const note = service && chatKind && planCovers(model?.id, code) ? planNote(code) : null;

  const split = useSplit(barRef, [leftGroup, rightGroup], [kinds.length, kind, !!picker, model?.key, contextTokens, folder, toggles.mode, costLabel, busy]);

  const windowSize = contextWindow(model, settings.contextMode);
  const fullSize = contextWindow(model, "model");

  return (
    <div className={`composer card flex flex-col gap-2 p-2 ${hero ? "composer-hero" : ""}`} data-testid="composer">
      {attachments.length > 0 && (
        <ul className="flex flex-wrap gap-2" aria-label="Вложения">
          {attachments.map((a) => (
            <li key={a.key} data-testid="attachment" className="flex max-w-60 items-center gap-2 rounded-lg border border-line px-2 py-1 text-sm">
              {a.preview ? <img src={a.preview} alt="" className="h-8 w-8 rounded object-cover" /> : <FileText size={18} aria-hidden />}
              <span className="flex min-w-0 flex-col">
                <span className="truncate" data-testid="attachment-name">
                  {a.name}
                </span>
                <span className="text-xs text-fg3">{a.path ? "с компьютера" : formatSize(a.size)}</span>
              </span>
              {!sending && (
                <button type="button" className="icon-btn" title="Убрать" aria-label="Убрать" onClick={() => remove(a.key)}>
                  <X size={14} />
                </button>
              )}
            </li>
          ))}
        </ul>
      )}

      <div className="relative">
        {mentionPaths.length > 0 && (
          <div role="listbox" data-testid="mention-menu" className="menu-panel absolute bottom-full left-0 z-40 mb-2 w-full max-w-md">
            <div className="px-3 py-1.5 text-xs text-fg3">Файл проекта — прикрепится к вопросу</div>
            {mentionPaths.map((p, i) => (
              <button
                key={p}
                type="button"
                role="option"
                aria-selected={i === highlight}
                className={`menu-item w-full shrink-0 flex-col items-start gap-0 py-1.5 ${i === highlight ? "bg-muted" : ""}`}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => takeMention(p)}
              >
                <span>{p.split("/").pop()}</span>
                <span className="text-xs text-fg3">{p}</span>
              </button>
            ))}
          </div>
        )}
        {mentionPaths.length === 0 && slashEntries.length > 0 && (
          <div role="listbox" data-testid="slash-menu" className="menu-panel absolute bottom-full left-0 z-40 mb-2 w-full max-w-md">
            {slashEntries.map((entry, i) => {
              const Icon = entry.kind === "builtin" ? Zap : entry.kind === "skill" ? Wand2 : Terminal;
              return (
                <button
                  key={`${entry.kind}:${entry.name}`}
                  type="button"
                  role="option"
                  aria-selected={i === highlight}
                  className={`menu-item w-full shrink-0 gap-2 ${i === highlight ? "bg-muted" : ""}`}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => takeSlash(entry)}
                >
                  <Icon size={14} className="shrink-0" aria-hidden />
                  <span className="whitespace-nowrap font-medium">/{entry.name}</span>
                  {entry.hint && <span className="whitespace-nowrap text-fg3">{entry.hint}</span>}
                  <span className="ml-auto truncate text-xs text-fg3">{entry.description}</span>
                </button>
              );
            })}
          </div>
        )}
        <textarea
          ref={box}
          data-testid="composer-input"
          aria-label="Вопрос"
          rows={hero ? 2 : 1}
          value={text}
          placeholder={placeholderOf(!!model, busy, kind)}
          className="w-full resize-none bg-transparent px-2 py-1.5 outline-none"
          onChange={(e) => {
            setHistIndex(null);
            changeText(e.target.value);
            setCaret(e.target.selectionStart);
          }}
          onSelect={(e) => setCaret(e.currentTarget.selectionStart)}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
      </div>

      {media?.error && (text.trim() !== "" || attachments.length > 0) ? (
        <p role="alert" className="px-2 text-xs text-del-ink" data-testid="media-error">
          {media.error}
        </p>
      ) : (
        media?.hint && (
          <p className="px-2 text-xs text-fg2" data-testid="media-hint">
            {media.hint}
          </p>
        )
      )}
      {media?.summary && (
        <p className="px-2 text-xs text-fg3" data-testid="media-summary">
          {media.summary}
        </p>
      )}

      {note && (
        <p className="px-2 text-xs text-fg2" data-testid="plan-note">
          {note}
        </p>
      )}

      <div ref={barRef} className={`flex gap-2 ${split ? "flex-col items-stretch" : "items-center justify-between"}`} data-split={split}>
        <div ref={leftGroup} className="flex min-w-0 flex-wrap items-center gap-1.5">
          <button
            ref={attachButton}
            type="button"
            className="icon-btn"
            aria-label="Добавить"
            title="Файлы и снимок экрана"
            onClick={() => setAttachOpen((o) => !o)}
          >
            <Paperclip size={16} />
          </button>
          {kinds.length > 1 && (
            <div role="radiogroup" aria-label="Что делаем" className="flex rounded-full bg-muted p-0.5">
              {KINDS.filter((k) => kinds.includes(k.id)).map((k) => (
                <button
                  key={k.id}
                  type="button"
                  role="radio"
                  aria-checked={k.id === kind}
                  className={`pill ${k.id === kind ? "pill-on" : ""}`}
                  onClick={() => k.id !== kind && onKind(k.id)}
                >
                  {k.label}
                </button>
              ))}
            </div>
          )}
          {picker}
          {!chatKind && model && <MediaControls kind={kind} model={model.id} kinds={media?.kinds ?? []} text={text} />}
          {chatKind && model?.webSearch && (
            <button
              type="button"
              className={`pill ${toggles.webSearch ? "pill-on" : ""}`}
              aria-pressed={toggles.webSearch}
              title="Искать в интернете перед ответом"
              onClick={() => patchSettings({ toggles: { webSearch: !toggles.webSearch } })}
            >
              <Globe size={14} />
              <span>Поиск</span>
            </button>
          )}
          {chatKind && model?.thinkToggle && (
            <button
              type="button"
              className={`pill ${toggles.thinking ? "pill-on" : ""}`}
              aria-pressed={toggles.thinking}
              title="Модель сначала рассуждает — дольше, но точнее"
              onClick={() => patchSettings({ toggles: { thinking: !toggles.thinking } })}
            >
              <Brain size={14} />
              <span>Рассуждать</span>
            </button>
          )}
        </div>
        <div ref={rightGroup} className="flex items-center justify-end gap-1.5">
          {chatKind && contextTokens > 0 && <ContextMeter used={contextTokens} window={windowSize} full={fullSize} />}
          {chatKind && onFolder && <FolderPill folder={folder} onFolder={onFolder} pickRemote={props.pickRemoteFolder} />}
          {chatKind && <ModePill mode={toggles.mode} onMode={(mode) => patchSettings({ toggles: { mode } })} />}
          {busy ? (
            <button type="button" data-testid="stop-button" className="btn btn-secondary btn-sm" title="Остановить ответ" onClick={onStop}>
              <Square size={14} />
              {costLabel && <span>Стоп</span>}
            </button>
          ) : (
            <button
              type="button"
              data-testid="send-button"
              className="btn btn-primary btn-sm"
              title={sendTitle}
              aria-label="Отправить"
              disabled={!!model && !canSend}
              onClick={() => void send()}
            >
              {sending ? <Loader2 size={14} className="animate-spin" /> : <ArrowUp size={14} />}
              {costLabel && <span data-testid="cost-label">{costLabel}</span>}
            </button>
          )}
        </div>
      </div>

      <Menu anchor={attachButton} open={attachOpen} onClose={() => setAttachOpen(false)} placement="top-start">
        <MenuItem onSelect={() => void pickFiles()}>
          <span className="flex w-full justify-between">
            <span>Файлы с компьютера</span>
            <span className="text-xs text-fg3">Ctrl+O</span>
          </span>
        </MenuItem>
        <MenuItem onSelect={() => void takeScreenshot()}>Снимок области экрана</MenuItem>
      </Menu>
    </div>
  );
});
