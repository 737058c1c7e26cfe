import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { ArrowUp, Square } from "lucide-react";
import { bridge } from "../bridge/current";
import { useChat } from "../chat/use_chat";
import type { LiveRun, LocalMessage } from "../chat/types";
import { appApi, onQuickShown } from "../lib/api";
import { errorText } from "../lib/invoke";
import { isMac } from "../lib/platform";
import { getSettings } from "../lib/settings";
import { ThrottledMarkdown } from "../markdown/markdown";
import { MediaParts } from "../messages/media_parts";
import { agentLiveState, viewMessage } from "../messages/view_message";
import { takeEarlyKeys } from "./early_keys";
import { onPageFocus, pageFocused, setQuickOnScreen } from "../chat/focus";

// The quick window's card: one question line, the answer to the last question, and the way over
// to the main window. The back end sizes the window after the card.

export const ANSWER_MAX_HEIGHT = 400;
const LINE_MAX_HEIGHT = 140;
export const MODELS_PATH = "/settings/models";

export const PLACEHOLDER_NO_MODELS = "Подключите модели в настройках «Кавры»";
export const PLACEHOLDER_REFINE = "Уточните вопрос…";
export const PLACEHOLDER_ASK = "Спросите Кавра…";
export const DECISION_NEEDED = "Нужно ваше решение — открыть в Кавре";

const lastAssistant = (messages: LocalMessage[]): LocalMessage | null => {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === "assistant") return messages[i];
  return null;
};

/** The window moves when the question row is pressed anywhere but on its controls. */
function dragWindow(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0 || (e.target as Element).closest("button, input, textarea, a")) return;
  bridge.window.startDragging().catch(() => {});
}

// Failures of the window commands are not shown: the window simply stays as it is.
const openInMain = (path: string) => void appApi.openInMain(path).catch(() => {});
const hide = () => void appApi.quickHide().catch(() => {});

function Answer({ question, message, live, answering, text, chatId, onOpen }: {
  question: string;
  message: LocalMessage | null;
  live: LiveRun | undefined;
  answering: boolean;
  text: string;
  chatId: string;
  onOpen: () => void;
}) {
  const view = message ? viewMessage(message, chatId, 0) : null;
  const parts = (view?.parts ?? []).filter((p) => p.type !== "sources");
  const failed = !answering && view?.status === "error";
  const status = live ? (agentLiveState(live).status ?? "") : "";
  return (
    <div className="quick-answer overflow-y-auto px-4 pb-3" style={{ maxHeight: ANSWER_MAX_HEIGHT }} data-testid="quick-answer">
      {question !== "" && (
        <div className="quick-question truncate pb-1 text-sm text-fg3" title={question}>
          {question}
        </div>
      )}
      {text.trim() !== "" ? (
        <ThrottledMarkdown text={text} live={answering} />
      ) : (
        answering && (
          <div className="flex items-center gap-2 py-1 text-sm text-fg3" data-testid="quick-thinking">
            <span className="spark-dot animate-pulse" aria-hidden />
            <span>{status || "Думаю…"}</span>
          </div>
        )
      )}
      {parts.length > 0 && <MediaParts parts={parts} />}
      {failed && (
        <div className="error-panel mt-2 rounded-xl border border-line px-3 py-2 text-sm text-del-ink" role="alert">
          {view?.error || "Ответ не получен"}
        </div>
      )}
      {answering && (live?.asks.length ?? 0) > 0 && (
        <button type="button" className="btn btn-primary btn-sm mt-2" onClick={onOpen}>
          {DECISION_NEEDED}
        </button>
      )}
    </div>
  );
}

export function QuickRoot() {
  const [chatId, setChatId] = useState<string | null>(null);
  const [question, setQuestion] = useState("");
  const [input, setInput] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  // An Enter typed before the line existed, waiting for the catalogue.
  const [askEarly, setAskEarly] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  const line = useRef<HTMLTextAreaElement>(null);
  const composing = useRef(false);

  const onCreated = useCallback((id: string) => setChatId(id), []);
  const chat = useChat(chatId, onCreated);

  const answer = chatId ? lastAssistant(chat.messages) : null;
  const live = answer ? chat.liveOf(answer.id) : undefined;
  const answering = answer?.status === "streaming" && live !== undefined;
  const answerText = answering && live ? (agentLiveState(live).content ?? "") : (answer?.content ?? "");
  const answerShown = chatId !== null && (question !== "" || answer !== null);
  const noModels = chat.model === null && !chat.catalogLoading;

  const focusLine = useCallback(() => {
    const el = line.current;
    if (!el) return;
    el.focus();
    el.select();
  }, []);

  // Whether text was typed since the window last lost the focus (it does when it hides). The
  // window's show reaches the page apart from the keys typed into it and can come after the
  // first of them; the old question is selected for the new one to replace it only when this
  // showing has typed nothing yet.
  const typedThisShowing = useRef(false);
  useEffect(() => {
    const typed = (e: globalThis.KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      if ([...e.key].length === 1 || e.key === "Backspace" || e.key === "Delete" || e.key === "Enter")
        typedThisShowing.current = true;
    };
    const left = () => {
      typedThisShowing.current = false;
    };
    window.addEventListener("keydown", typed, true);
    window.addEventListener("blur", left);
    return () => {
      window.removeEventListener("keydown", typed, true);
      window.removeEventListener("blur", left);
    };
  }, []);

  const onShown = useCallback(() => {
    const el = line.current;
    if (!el) return;
    if (!typedThisShowing.current) focusLine();
    else if (document.activeElement !== el) el.focus();
  }, [focusLine]);

  useEffect(() => {
    const el = line.current;
    const early = takeEarlyKeys(el);
    // What was typed goes on being typed: focused, not selected. It goes into the line itself at
    // once, not only at the next render: a key typed before that render would land in a line
    // without it, and the change it makes would drop it. An Enter typed after it asks, once the
    // line holds the text and the catalogue has had its chance to give a model.
    if (early.text !== "" && el) {
      typedThisShowing.current = true;
      el.value += early.text;
      el.setSelectionRange(el.value.length, el.value.length);
      setInput(el.value);
      el.focus();
    } else focusLine();
    if (early.ask && el) {
      typedThisShowing.current = true;
      setAskEarly(true);
    }
    const stop = onQuickShown(onShown);
    return () => {
      takeEarlyKeys(null);
      stop();
    };
  }, [focusLine, onShown]);

  // The main page raises the notifications: it learns here which chat is on screen in this window.
  useEffect(() => {
    const mark = (focused: boolean) => setQuickOnScreen(focused && chatId ? chatId : null);
    mark(pageFocused());
    const stop = onPageFocus(mark);
    return () => {
      stop();
      setQuickOnScreen(null);
    };
  }, [chatId]);

  // The window follows the card's height; the back end clamps it.
  useEffect(() => {
    const el = card.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let last = -1;
    const report = () => {
      const height = Math.ceil(el.getBoundingClientRect().height) + 2;
      if (height === last) return;
      last = height;
      void appApi.quickResize(height).catch(() => {});
    };
    const observer = new ResizeObserver(report);
    observer.observe(el);
    report();
    return () => observer.disconnect();
  }, []);

  // The question line grows with its text up to its limit.
  useLayoutEffect(() => {
    const el = line.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, LINE_MAX_HEIGHT) + "px";
  }, [input]);

  const openChat = useCallback(() => {
    if (chatId) openInMain("/c/" + chatId);
  }, [chatId]);

  const newQuestion = useCallback(() => {
    setChatId(null);
    setQuestion("");
    setInput("");
    setError("");
    setTimeout(focusLine, 0);
  }, [focusLine]);

  const ask = async () => {
    const text = input.trim();
    if (text === "" || busy || answering) return;
    if (!chat.model) {
      // While the catalogue is still loading the model may yet come: the question stays.
      if (!chat.catalogLoading) openInMain(MODELS_PATH);
      return;
    }
    setBusy(true);
    setError("");
    try {
      await chat.send(text, [], { webSearch: false, thinking: false, mode: getSettings().toggles.mode });
      setQuestion(text);
      setInput("");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.isComposing) return;
      const mod = isMac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
      if (e.key === "Escape") {
        e.preventDefault();
        hide();
      } else if (mod && !e.altKey && !e.shiftKey && e.code === "KeyN") {
        e.preventDefault();
        newQuestion();
      } else if (mod && !e.altKey && !e.shiftKey && e.code === "KeyO") {
        e.preventDefault();
        openChat();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [newQuestion, openChat]);

  useEffect(() => {
    if (!askEarly || chat.catalogLoading) return;
    setAskEarly(false);
    void ask();
    // `ask` reads this render's line; the Enter is taken once, when the catalogue is in.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [askEarly, chat.catalogLoading]);

  const onLineKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing || composing.current) return;
    e.preventDefault();
    void ask();
  };

  const placeholder = noModels ? PLACEHOLDER_NO_MODELS : answerShown ? PLACEHOLDER_REFINE : PLACEHOLDER_ASK;
  const model = chat.model;

  return (
    <div ref={card} className="quick-card app-card m-px flex flex-col overflow-hidden rounded-2xl bg-bg" data-testid="quick-card">
      <div className="quick-row flex items-start gap-3 px-4 py-[17px]" data-drag-region="" onMouseDown={dragWindow}>
        <span className="spark-dot mt-2.5 shrink-0" style={{ width: 18, height: 18 }} aria-hidden />
        <textarea
          ref={line}
          rows={1}
          className="min-h-0 flex-1 resize-none bg-transparent py-2 text-[15px] text-body outline-none placeholder:text-fg3"
          style={{ maxHeight: LINE_MAX_HEIGHT }}
          aria-label="Вопрос"
          placeholder={placeholder}
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={onLineKey}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
        />
        {model ? (
          <span className="quick-model mt-[11px] max-w-44 shrink-0 truncate text-xs text-fg3" title={`${model.sourceName} · ${model.id}`}>
            {model.label}
          </span>
        ) : (
          noModels && (
            <button type="button" className="btn btn-secondary btn-sm mt-0.5 shrink-0" onClick={() => openInMain(MODELS_PATH)}>
              Подключить
            </button>
          )
        )}
        {answering ? (
          <button type="button" className="icon-btn shrink-0" title="Остановить" aria-label="Остановить" onClick={() => void chat.stop()}>
            <Square size={16} aria-hidden />
          </button>
        ) : (
          <button
            type="button"
            className="icon-btn shrink-0 bg-inverse text-on-inverse"
            title="Спросить (Enter)"
            aria-label="Спросить (Enter)"
            disabled={input.trim() === "" || busy || !model}
            onClick={() => void ask()}
          >
            <ArrowUp size={16} aria-hidden />
          </button>
        )}
      </div>
      {error !== "" && (
        <div className="quick-error selectable px-4 pb-2 text-sm text-del-ink" role="alert">
          {error}
        </div>
      )}
      {answerShown && chatId && (
        <>
          <Answer question={question} message={answer} live={live} answering={answering} text={answerText} chatId={chatId} onOpen={openChat} />
          <div className="quick-footer flex items-center gap-1 border-t border-line px-3 py-2 text-xs text-fg3">
            <button type="button" className="btn btn-ghost btn-sm" onClick={openChat}>
              Открыть в Кавре
            </button>
            <button
              type="button"
              className="btn btn-ghost btn-sm"
              disabled={answerText === ""}
              onClick={() => void navigator.clipboard?.writeText(answerText).catch(() => {})}
            >
              Скопировать
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={newQuestion}>
              Новый вопрос
            </button>
            <span className="ml-auto pr-1">↵ спросить · Esc скрыть</span>
          </div>
        </>
      )}
    </div>
  );
}
