import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { ArrowUp, Brain, Globe, Loader2, Paperclip, Square } from "lucide-react";
import { useAuth } from "../lib/auth";
import { errorText } from "../lib/invoke";
import { planCovers, planState } from "../lib/plan";
import { meCodeQuery, queryClient, queryKeys, type Plan } from "../lib/query";
import { patchSettings, useSettings } from "../lib/settings";
import { contextWindow, SERVICE_SOURCE, type ModelKind } from "../models/catalogue";
import { estimateText } from "../messages/cost";
import { toast } from "../ui/toast";
import type { DraftAttachment } from "../chat/send";
import { AttachMenu, AttachmentList, useAttach } from "./attach";
import { releasePreviews, type ComposerAttachment } from "./attachments";
import { ContextMeter, FolderPill, ModePill, useSplit } from "./bar";
import { fixNewDraftOnce, loadDraft, removeDraft, saveDraft } from "./drafts";
import { chatEstimate, planSeconds, shortTime } from "./estimate";
import { useQuestionHistory } from "./history";
import { extensionsQuery } from "./lookups";
import { ComposerMenu, useComposerMenus } from "./menus";
import { builtinPrompt, expandSlash, matchBuiltin, PLAN_TOAST, type MenuEntry } from "./slash";
import type { ComposerHandle, ComposerProps } from "./types";
import { MediaControls } from "../media/controls";
import { EXTENDED_NOTE, useMediaView } from "../media/composer_view";

// The question box: text with drafts, history, slash commands and `@` mentions, attachments, and
// the bar of per-message choices with the send slot. It decides nothing about where a message goes:
// the owner sends, queues or steers what it hands over. The history, the menus and the attachments
// keep their own state beside this file; here are the text, the draft and the sending.

const DRAFT_DELAY_MS = 500;
const MIN_MAX_HEIGHT = 180;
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
  const { model, busy, onSend, onCommand, onStop, onConnect, autoFocus, hero, folder, onFolder, contextTokens, draftKey, kind, kinds, onKind, picker, costHistory } =
    props;
  const settings = useSettings();
  const toggles = settings.toggles;
  const auth = useAuth();
  const chatKind = kind === "chat";

  const [text, setTextState] = useState("");
  const [attachments, setAttachmentsState] = useState<ComposerAttachment[]>([]);
  const [sending, setSending] = useState(false);
  const [caret, setCaret] = useState(0);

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
  const history = useQuestionHistory(props.history, text, changeText);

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
    history.reset();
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

  // --- attachments, the slash menu and mentions ----------------------------------------------

  const attach = useAttach({ kind, text, attachments, changeText, changeAttachments });
  const { addPaths, takeScreenshot } = attach;
  const cwd = folder || null;
  const menus = useComposerMenus({ text, caret, kind, folder, changeText, addPaths });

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
    history.reset();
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
    if (menus.onKeyDown(e, imeBusy, takeSlash)) return;
    if (history.onKeyDown(e, plain && !imeBusy)) return;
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
        history.reset();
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
      openAttachMenu: () => attach.setMenuOpen(true),
      takeScreenshot: () => void takeScreenshot(),
    }),
    [addPaths, changeText, takeScreenshot, history.reset, attach.setMenuOpen],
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
      <AttachmentList attachments={attachments} sending={sending} onRemove={attach.remove} />

      <div className="relative">
        <ComposerMenu menus={menus} takeSlash={takeSlash} />
        <textarea
          ref={box}
          data-testid="composer-input"
          aria-label="Вопрос"
          rows={hero ? 2 : 1}
          value={text}
          placeholder={placeholderOf(!!model, busy, kind)}
          className="w-full resize-none bg-transparent px-2 py-1.5 outline-none"
          onChange={(e) => {
            history.reset();
            changeText(e.target.value);
            setCaret(e.target.selectionStart);
          }}
          onSelect={(e) => setCaret(e.currentTarget.selectionStart)}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onKeyDown={onKeyDown}
          onPaste={attach.onPaste}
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
            onClick={() => attach.setMenuOpen((o) => !o)}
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

      <AttachMenu anchor={attachButton} attach={attach} />
    </div>
  );
});
