import { GitBranch, RefreshCw, RotateCcw, Square } from "lucide-react";
import { useQuery } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { plainTextOf } from "../chat/ask_summary";
import { useAuth } from "../lib/auth";
import { planState } from "../lib/plan";
import { meCodeQuery } from "../lib/query";
import type { Price } from "../models/catalogue";
import { CopyButton } from "../markdown/copy_button";
import { ThrottledMarkdown } from "../markdown/markdown";
import { AgentSteps, ChangeSummary } from "../steps/steps";
import { costSuffix, estimateCost, tokenTooltip } from "./cost";
import { MediaParts } from "./media_parts";
import { ReasoningToggle } from "./reasoning_toggle";
import { SourcesPanel } from "./sources_panel";
import type { LiveState, ViewMessage, ViewPart } from "./view_message";

// The assistant's answer: the agent's steps or the Markdown text, its pictures and files, what
// went wrong, and a row with the actions, the model and what the answer cost.

export interface AssistantMessageProps {
  message: ViewMessage;
  /** The answer's live state while a run or a media generation produces it. */
  live?: LiveState | null;
  /** The model's display label (the raw id when the catalogue lacks the model). */
  label: string;
  /** Whether this is the chat's last assistant message. */
  last: boolean;
  onRetry?: () => void;
  onResume?: () => void;
  onShowChanges?: () => void;
  onFork?: () => void;
  onRewind?: () => void;
  /** Stops a media generation. */
  onStop?: () => void;
  /** The price of the service model that produced the answer. */
  price?: Price | null;
  /** Whether that model has a reasoning switch. */
  thinkToggle?: boolean;
}

export const FORK_TIP = "Ветка: новый чат с этого места";
export const REWIND_ANSWER_TIP = "Откатить к этому ответу: всё после него уйдёт из чата, правки файлов агента после него отменятся";

function Placeholder({ status, onStop }: { status: ReactNode; onStop?: () => void }) {
  return (
    <div className="flex items-center gap-2 py-1 text-sm text-fg3" data-testid="answer-placeholder">
      <span className="spark-dot animate-pulse" aria-hidden />
      <span>{status || "Думаю…"}</span>
      {onStop && (
        <button type="button" className="btn btn-ghost btn-sm" title="Остановить" onClick={onStop}>
          <Square size={12} aria-hidden /> Остановить
        </button>
      )}
    </div>
  );
}

function ModelLabel({ message, label, price, thinkToggle, reasoning }: { message: ViewMessage; label: string; price?: Price | null; thinkToggle: boolean; reasoning: string }) {
  const auth = useAuth();
  const plan = useQuery(meCodeQuery(auth.signedIn)).data ?? null;
  const covered = !!price && planState(plan, message.model) === "plan";
  const estimate = estimateCost(price, message.usage, reasoning, thinkToggle);
  const tooltip = tokenTooltip(message.usage, estimate);
  return (
    <span className="model-label ml-1 truncate" title={tooltip || undefined}>
      {(label || message.model) + costSuffix(message.usage, covered, estimate)}
    </span>
  );
}

export function AssistantMessage({
  message,
  live,
  label,
  last,
  onRetry,
  onResume,
  onShowChanges,
  onFork,
  onRewind,
  onStop,
  price,
  thinkToggle = false,
}: AssistantMessageProps) {
  // A stored "streaming" answer that no run or generation produces any more was cut off.
  const status = message.status === "streaming" && !live ? "stopped" : message.status;
  const streaming = status === "streaming";
  const text = live ? (live.content ?? "") : message.content;
  const reasoning = live ? (live.reasoning ?? "") : message.reasoning;
  const stored = live ? message.parts.filter((p) => p.type !== "sources") : message.parts;
  const parts: ViewPart[] = [...stored, ...(live?.parts ?? [])];
  const blocks = live?.agent ? live.agent.blocks : message.blocks;
  // A run that asks before its first block still draws the steps, or its card would never show.
  const hasBlocks = blocks.length > 0 || (live?.agent?.asks.length ?? 0) > 0;
  const sources = parts.find((p) => p.type === "sources");
  // An agent answer may keep its words only in its blocks.
  const copyText = text !== "" ? text : plainTextOf(blocks);

  let body: React.ReactNode = null;
  if (hasBlocks) body = <AgentSteps blocks={blocks} streaming={streaming} live={live?.agent} chatId={message.conversation_id} />;
  // One renderer before and after the end of the stream, so the finished answer is not drawn anew.
  else if (text.trim() !== "") body = <ThrottledMarkdown text={text} live={streaming} caret={streaming} />;
  else if (streaming) body = <Placeholder status={live?.status ?? ""} onStop={onStop} />;

  return (
    <div className={`assistant-message group flex flex-col ${streaming ? "streaming" : ""}`} data-id={message.id} data-role="assistant" data-status={status}>
      {!hasBlocks && sources && <SourcesPanel sources={sources.data} />}
      {!hasBlocks && reasoning.trim() !== "" && <ReasoningToggle reasoning={reasoning} thinking={streaming && text.trim() === ""} />}
      {body}
      {hasBlocks && !streaming && <ChangeSummary blocks={blocks} onShow={onShowChanges} msgId={message.id} />}
      <MediaParts parts={parts} />
      {status === "error" && (
        <div className="error-panel mt-2 flex flex-wrap items-center gap-2 rounded-xl border border-line px-3 py-2 text-sm text-del-ink" role="alert">
          <span className="selectable flex-1">{message.error || "Ответ не получен"}</span>
          {last && hasBlocks && onResume && (
            <button type="button" className="btn btn-secondary btn-sm" title="Шаги, сделанные до ошибки, сохраняются" onClick={onResume}>
              Продолжить
            </button>
          )}
          {last && onRetry && (
            <button type="button" className="btn btn-secondary btn-sm" onClick={onRetry}>
              Ещё раз
            </button>
          )}
        </div>
      )}
      {status === "stopped" && (
        <div className="stopped-line mt-2 flex items-center gap-2 text-sm text-fg3">
          <span>Остановлено</span>
          {hasBlocks && onResume && (
            <button type="button" className="btn btn-ghost btn-sm" onClick={onResume}>
              Продолжить
            </button>
          )}
        </div>
      )}
      {!streaming && (
        <div
          className={`action-row mt-1 flex min-w-0 items-center gap-1 text-xs text-fg3 transition-opacity ${
            last ? "" : "opacity-0 group-hover:opacity-100 focus-within:opacity-100"
          }`}
        >
          {copyText !== "" && <CopyButton text={copyText} />}
          {last && onRetry && (
            <button type="button" className="icon-btn" aria-label="Ответить заново" title="Ответить заново" onClick={onRetry}>
              <RefreshCw size={14} aria-hidden />
            </button>
          )}
          {onFork && (
            <button type="button" className="icon-btn" aria-label={FORK_TIP} title={FORK_TIP} onClick={onFork}>
              <GitBranch size={14} aria-hidden />
            </button>
          )}
          {onRewind && (
            <button type="button" className="icon-btn" aria-label={REWIND_ANSWER_TIP} title={REWIND_ANSWER_TIP} onClick={onRewind}>
              <RotateCcw size={14} aria-hidden />
            </button>
          )}
          <ModelLabel message={message} label={label} price={price} thinkToggle={thinkToggle} reasoning={reasoning} />
        </div>
      )}
    </div>
  );
}
