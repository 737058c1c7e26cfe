import { useEffect, useRef, useState, type ReactNode } from "react";
import { FileText, MessageCircleQuestion, Sparkles } from "lucide-react";
import type { AskRequest } from "../chat/types";
import { runStore, type Reply } from "../chat/run_store";
import { errorText } from "../lib/invoke";
import { displayPath } from "../lib/paths";
import { toast } from "../ui/toast";
import { Markdown } from "../markdown/markdown";
import { DiffView } from "../workspace/shared/diff_view";
import { computerForms, describeRule, isObject, num, str } from "./words";

// The cards that stand in for a call waiting for the user: consent, plan and question. Each sends
// one reply; from then on its buttons stay disabled until the run drops the ask.

/** Whether a key press may answer a card: no modifier, not typed into a field, nothing open over the page. */
function keyForCards(e: KeyboardEvent): boolean {
  if (e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return false;
  const t = e.target;
  if (t instanceof HTMLElement && (t.isContentEditable || t.closest("input, textarea, select, [contenteditable]:not([contenteditable=false])"))) return false;
  // A key meant for a dialog, a menu or the command centre must not approve a call the user cannot see.
  return document.querySelector("[role=dialog], [role=menu], [data-command-centre]") === null;
}

/** The field of an answer "no, and here is what to change": Enter sends when it may. */
function NoteField(props: {
  placeholder: string;
  note: string;
  onNote: (note: string) => void;
  sent: boolean;
  canSend: boolean;
  sendLabel: string;
  primary?: boolean;
  onSend: () => void;
  onBack: () => void;
  escapeGoesBack?: boolean;
}) {
  const { placeholder, note, onNote, sent, canSend, sendLabel, primary, onSend, onBack, escapeGoesBack } = props;
  return (
    <div className="flex flex-wrap items-center gap-2">
      <input
        className="input min-w-0 flex-1"
        placeholder={placeholder}
        autoFocus
        value={note}
        disabled={sent}
        onChange={(e) => onNote(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            if (canSend) onSend();
          } else if (e.key === "Escape" && escapeGoesBack) {
            e.preventDefault();
            onBack();
          }
        }}
      />
      <KeyButton label={sendLabel} primary={primary} disabled={!canSend} onClick={onSend} />
      <KeyButton label="Назад" disabled={sent} onClick={onBack} />
    </div>
  );
}

/** One reply per card: the first answer disables the buttons for good, also when sending fails. */
function useReply(chatId: string, id: string) {
  const [sent, setSent] = useState(false);
  const once = useRef(false);
  const send = (reply: Reply) => {
    if (once.current) return;
    once.current = true;
    setSent(true);
    runStore()
      .reply(chatId, id, reply)
      .catch((e: unknown) => toast(errorText(e), "error"));
  };
  return { sent, send };
}

function CardFrame({ icon, title, pending, children, testId }: { icon: ReactNode; title: string; pending: boolean; children: ReactNode; testId: string }) {
  return (
    <div data-testid={testId} data-ask-card="" data-ask-pending={pending ? "" : undefined} className="ask-card my-2 flex flex-col gap-3 rounded-2xl border border-line bg-surface p-4 shadow-soft">
      <div className="flex items-center gap-2 font-semibold text-fg">
        <span className="text-spark-ink">{icon}</span>
        <span>{title}</span>
      </div>
      {children}
    </div>
  );
}

function KeyButton({ badge, label, title, onClick, disabled, primary }: { badge?: string; label: string; title?: string; onClick: () => void; disabled: boolean; primary?: boolean }) {
  return (
    <button type="button" className={`btn btn-sm ${primary ? "btn-primary" : "btn-secondary"}`} title={title} disabled={disabled} onClick={onClick}>
      {badge && <kbd className="mr-1.5 rounded border border-current/30 px-1 text-[10px] opacity-70">{badge}</kbd>}
      {label}
    </button>
  );
}

export function AskCard({ chatId, request }: { chatId: string; request: AskRequest }) {
  if (!isObject(request) || typeof request.id !== "string" || typeof request.tool !== "string") return null;
  if (request.tool === "AskUserQuestion") return <QuestionCard chatId={chatId} request={request} />;
  if (request.tool === "ExitPlanMode") return <PlanCard chatId={chatId} request={request} />;
  return <ConsentCard chatId={chatId} request={request} />;
}

const inputOf = (r: AskRequest): Record<string, unknown> => (isObject(r.input) ? r.input : {});
const mcpOf = (r: AskRequest) => (isObject(r.mcp) && typeof r.mcp.tool === "string" ? (r.mcp as { server?: unknown; tool: string; description?: unknown }) : null);

function consentTitle(r: AskRequest): string {
  const input = inputOf(r);
  if (r.tool === "Computer") return computerForms(input).question;
  const mcp = mcpOf(r);
  if (mcp) return `Вызвать «${mcp.tool}»?`;
  switch (r.tool) {
    case "Bash":
      return "Выполнить команду?";
    case "Write":
      return isObject(r.preview) && r.preview.created === true ? "Создать файл?" : "Перезаписать файл?";
    case "Edit":
      return "Изменить файл?";
    case "WebFetch":
      return "Открыть страницу?";
    case "Browser":
      return input.action === "eval" ? "Выполнить скрипт на странице?" : "Открыть страницу в браузере?";
  }
  return str(r.why) ? "Прочитать?" : "Прочитать вне папки проекта?";
}

function allowLabel(r: AskRequest): string {
  if (mcpOf(r)) return "Вызвать";
  const input = inputOf(r);
  if (r.tool === "Bash" || (r.tool === "Browser" && input.action === "eval")) return "Выполнить";
  if (r.tool === "Write" || r.tool === "Edit") return "Применить";
  if (r.tool === "WebFetch" || r.tool === "Browser") return "Открыть";
  return "Разрешить";
}

function ConsentBody({ r }: { r: AskRequest }) {
  const input = inputOf(r);
  const mono = "selectable overflow-auto whitespace-pre-wrap break-words rounded-lg bg-soft p-2 font-mono text-[length:var(--code-font,13px)]";
  const mcp = mcpOf(r);
  if (mcp) {
    return (
      <>
        <div className="text-sm text-fg2">MCP-сервер «{String(mcp.server ?? "")}»</div>
        {str(mcp.description) && <div className="line-clamp-2 text-sm text-fg3">{String(mcp.description)}</div>}
        {Object.keys(input).length > 0 && <pre className={`${mono} max-h-[14rem]`}>{JSON.stringify(input, null, 2)}</pre>}
      </>
    );
  }
  switch (r.tool) {
    case "Bash":
      return (
        <>
          {str(input.description) && <div className="text-sm text-fg2">{String(input.description)}</div>}
          <div className={`${mono} max-h-[14rem]`}>
            <span className="text-fg3">$ </span>
            {typeof input.command === "string" ? input.command : ""}
          </div>
          {str(r.cwd) && <div className="text-xs text-fg3">в папке {displayPath(r.cwd!)}</div>}
        </>
      );
    case "Write":
    case "Edit": {
      const p = isObject(r.preview) ? r.preview : null;
      const path = str(p?.path) ?? str(input.file_path) ?? str(input.path) ?? "";
      return (
        <>
          <div className="flex items-center gap-2 text-sm text-fg2">
            <FileText size={14} />
            <span className="selectable break-all">{displayPath(path)}</span>
            {p && (
              <span className="font-mono text-xs text-fg3">
                +{num(p.added) ?? 0} −{num(p.removed) ?? 0}
              </span>
            )}
          </div>
          {p && typeof p.diff === "string" && <DiffView diff={p.diff} />}
        </>
      );
    }
    case "Computer":
      return (
        <div className="text-sm text-fg2">
          {input.action === "screenshot"
            ? "Снимок экрана уйдёт модели: она увидит всё, что сейчас на экране."
            : "Агент управляет вашей мышью и клавиатурой. Сдвиньте мышь — и он остановится."}
        </div>
      );
  }
  if (r.tool === "Browser" && input.action === "eval") {
    return <div className={`${mono} max-h-[14rem]`}>{typeof input.script === "string" ? input.script : ""}</div>;
  }
  const what =
    r.tool === "WebFetch" || r.tool === "Browser"
      ? (str(input.url) ?? "")
      : str(input.file_path) ?? str(input.path)
        ? displayPath((str(input.file_path) ?? str(input.path))!)
        : (str(input.pattern) ?? "");
  return (
    <div className="flex items-center gap-2 text-sm text-fg2">
      <FileText size={14} />
      <span className="selectable break-all">{what}</span>
    </div>
  );
}

function ConsentCard({ chatId, request }: { chatId: string; request: AskRequest }) {
  const { sent, send } = useReply(chatId, request.id);
  const [noting, setNoting] = useState(false);
  const [note, setNote] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const rule = typeof request.rule === "string" && request.rule !== "" ? request.rule : null;
  const mcp = mcpOf(request);
  const denyKey = rule ? "3" : "2";

  const latest = useRef({ sent, noting, rule, send });
  latest.current = { sent, noting, rule, send };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = latest.current;
      if (s.sent || s.noting || !keyForCards(e)) return;
      const card = root.current?.firstElementChild ?? null;
      if (!card || document.querySelector("[data-ask-pending]") !== card) return;
      if (e.key === "1") s.send({ decision: "allow" });
      else if (e.key === "2" && s.rule) s.send({ decision: "always" });
      else if (e.key === (s.rule ? "3" : "2")) setNoting(true);
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const why = str(request.why);
  return (
    <div ref={root} className="contents">
      <CardFrame icon={<Sparkles size={16} />} title={consentTitle(request)} pending={!sent} testId="consent-card">
        {why && <div className="text-sm text-fg3">Почему спрашиваю: {why}</div>}
        <ConsentBody r={request} />
        {noting ? (
          <NoteField
            placeholder="Что сделать иначе? (необязательно)"
            note={note}
            onNote={setNote}
            sent={sent}
            canSend={!sent}
            sendLabel="Отклонить"
            onSend={() => send({ decision: "deny", note })}
            onBack={() => setNoting(false)}
            escapeGoesBack
          />
        ) : (
          <div className="flex flex-wrap gap-2">
            <KeyButton badge="1" label={allowLabel(request)} primary disabled={sent} onClick={() => send({ decision: "allow" })} />
            {rule && (
              <KeyButton
                badge="2"
                label={`Разрешать ${mcp ? `«${mcp.tool}»` : describeRule(rule)} в этом чате`}
                title={rule}
                disabled={sent}
                onClick={() => send({ decision: "always" })}
              />
            )}
            <KeyButton badge={denyKey} label="Отклонить" disabled={sent} onClick={() => setNoting(true)} />
          </div>
        )}
      </CardFrame>
    </div>
  );
}

function PlanCard({ chatId, request }: { chatId: string; request: AskRequest }) {
  const { sent, send } = useReply(chatId, request.id);
  const [noting, setNoting] = useState(false);
  const [note, setNote] = useState("");
  const plan = typeof inputOf(request).plan === "string" ? (inputOf(request).plan as string) : "";
  const start = (mode: string) => send({ decision: "allow", answers: { mode } });
  const canSend = !sent && note.trim() !== "";
  return (
    <CardFrame icon={<Sparkles size={16} />} title="План готов — начинать?" pending={!sent} testId="plan-card">
      <div className="max-h-[420px] overflow-y-auto">
        <Markdown text={plan} className="prose-chat" />
      </div>
      {noting ? (
        <NoteField
          placeholder="Что поменять в плане?"
          note={note}
          onNote={setNote}
          sent={sent}
          canSend={canSend}
          sendLabel="Отправить"
          primary
          onSend={() => send({ decision: "deny", note })}
          onBack={() => setNoting(false)}
        />
      ) : (
        <div className="flex flex-wrap gap-2">
          <KeyButton label="Начать: правки сами" primary disabled={sent} onClick={() => start("acceptEdits")} />
          <KeyButton label="Начать: спросит при риске" disabled={sent} onClick={() => start("guarded")} />
          <KeyButton label="Начать: спрашивать" disabled={sent} onClick={() => start("default")} />
          <KeyButton label="Доработать план" disabled={sent} onClick={() => setNoting(true)} />
        </div>
      )}
    </CardFrame>
  );
}

interface Question {
  question: string;
  header: string | null;
  multiSelect: boolean;
  options: { label: string; description: string | null }[];
}

function questionsOf(r: AskRequest): Question[] {
  const list = inputOf(r).questions;
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((q) => ({
    question: typeof q.question === "string" ? q.question : "",
    header: str(q.header),
    multiSelect: q.multiSelect === true,
    options: (Array.isArray(q.options) ? q.options : [])
      .filter(isObject)
      .filter((o) => typeof o.label === "string")
      .map((o) => ({ label: o.label as string, description: str(o.description) })),
  }));
}

function QuestionCard({ chatId, request }: { chatId: string; request: AskRequest }) {
  const { sent, send } = useReply(chatId, request.id);
  const questions = questionsOf(request);
  const [chosen, setChosen] = useState<string[][]>(() => questions.map(() => []));
  const [own, setOwn] = useState<string[]>(() => questions.map(() => ""));
  const answerOf = (i: number) => [...(chosen[i] ?? []), ...((own[i] ?? "").trim() !== "" ? [(own[i] ?? "").trim()] : [])];
  const ready = !sent && questions.length > 0 && questions.every((_, i) => answerOf(i).length > 0);
  const submit = () => {
    if (!ready) return;
    const answers: Record<string, string | string[]> = {};
    questions.forEach((q, i) => (answers[q.question] = q.multiSelect ? answerOf(i) : answerOf(i).join(", ")));
    send({ decision: "allow", answers });
  };
  const pick = (i: number, label: string) =>
    setChosen((all) =>
      all.map((sel, k) => {
        if (k !== i) return sel;
        if (questions[i].multiSelect) return sel.includes(label) ? sel.filter((l) => l !== label) : [...sel, label];
        return sel.length === 1 && sel[0] === label ? [] : [label];
      }),
    );
  return (
    <CardFrame
      icon={<MessageCircleQuestion size={16} />}
      title={questions.length > 1 ? "Нужны ваши ответы" : "Нужен ваш ответ"}
      pending={!sent}
      testId="question-card"
    >
      {questions.map((q, i) => (
        <div key={i} className="flex flex-col gap-2">
          {q.header && <div className="label-caps">{q.header}</div>}
          <div className="text-sm text-fg">{q.question}</div>
          <div className="flex flex-wrap gap-2">
            {q.options.map((o) => {
              const on = (chosen[i] ?? []).includes(o.label);
              const wide = o.description !== null || [...o.label].length > 40;
              return (
                <button
                  key={o.label}
                  type="button"
                  aria-pressed={on}
                  disabled={sent}
                  className={`pill h-auto min-h-9 flex-col items-start justify-center py-1.5 text-left ${on ? "pill-on" : ""} ${wide ? "w-full" : ""}`}
                  onClick={() => pick(i, o.label)}
                >
                  <span className="font-semibold">{o.label}</span>
                  {o.description && <span className="text-xs text-fg3">{o.description}</span>}
                </button>
              );
            })}
          </div>
          <input
            className="input"
            placeholder="Свой вариант"
            value={own[i] ?? ""}
            disabled={sent}
            onChange={(e) => setOwn((all) => all.map((t, k) => (k === i ? e.target.value : t)))}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                submit();
              }
            }}
          />
        </div>
      ))}
      <div className="flex flex-wrap gap-2">
        <KeyButton label="Ответить" primary disabled={!ready} onClick={submit} />
        <KeyButton label="Пропустить" disabled={sent} onClick={() => send({ decision: "deny" })} />
      </div>
    </CardFrame>
  );
}
