import type { ReactNode } from "react";
import { Bot, Camera, FileText, FilePen, FolderSearch, Globe, ListTodo, MessageCircleQuestion, Monitor, Plug, Search, SquareTerminal, Wrench, ClipboardList } from "lucide-react";
import type { AskRequest, Block } from "../chat/types";
import { plural } from "../lib/format";
import { displayPath } from "../lib/paths";
import { Markdown } from "../markdown/markdown";
import { DiffView } from "../workspace/shared/diff_view";
import { AskCard } from "./ask_cards";
import { inputOf, isFailed, isRefused, metaOf, resultText } from "./model";
import { readPreviewOf, ReadPreviewView } from "./read_preview";
import { Screenshot } from "./screenshot";
import { cutText, OutputBox, StepRow, useElapsed } from "./step_row";
import { todosOf, TodoList } from "./todo_list";
import { browserForms, computerForms, fileName, files, formatDuration, hasPipe, hostOf, isObject, num, str, webAddress } from "./words";

// One card per tool call: a step row titled in the agent's voice, with the call's details in its body.

export interface ToolCardProps {
  use: Block;
  /** The call's key, unique in the answer even where the call's id is not. */
  callKey?: string;
  result?: Block;
  ask?: AskRequest;
  output?: string;
  running: boolean;
  queued: boolean;
  /** The short name of the call this one waits behind. */
  queuedBehind: string | null;
  corrected: boolean;
  chatId: string;
  /** Renders a sub-agent's steps; given by the steps renderer to avoid an import cycle. */
  renderSteps?: (blocks: Block[]) => ReactNode;
}

interface CardState {
  input: Record<string, unknown>;
  meta: Record<string, unknown>;
  text: string;
  refused: boolean;
  failed: boolean;
  /** Running, or no result yet but some output arrived. */
  active: boolean;
}


const json = (v: unknown) => JSON.stringify(v, null, 2) ?? "";
const isEmptyInput = (input: Record<string, unknown>) => Object.keys(input).length === 0;

export function ToolCard(props: ToolCardProps) {
  if (props.ask) return <AskCard chatId={props.chatId} request={props.ask} />;
  const { use, result } = props;
  const s: CardState = {
    input: inputOf(use),
    meta: metaOf(result),
    text: resultText(result),
    refused: isRefused(result),
    failed: isFailed(result) && !props.corrected,
    active: !result && (props.running || props.output !== undefined),
  };
  const name = typeof use.name === "string" ? use.name : "";
  switch (name) {
    case "Bash":
      return <BashCard {...props} s={s} />;
    case "Read":
      return <ReadCard {...props} s={s} />;
    case "Glob":
    case "Grep":
      return <SearchCard {...props} s={s} />;
    case "Write":
    case "Edit":
      return <ChangeCard {...props} s={s} />;
    case "WebFetch":
      return <WebFetchCard {...props} s={s} />;
    case "Browser":
      return <BrowserCard {...props} s={s} />;
    case "Computer":
      return <ComputerCard {...props} s={s} />;
    case "TaskOutput":
    case "TaskStop":
      return <TaskCard {...props} s={s} />;
    case "Agent":
      return <AgentCard {...props} s={s} />;
    case "ExitPlanMode":
      return <PlanStepCard {...props} s={s} />;
    case "TodoWrite":
      return <TodoCard {...props} s={s} />;
    case "AskUserQuestion":
      return <QuestionStepCard {...props} s={s} />;
  }
  if (name.startsWith("mcp__")) return <McpCard {...props} s={s} />;
  return <GenericCard {...props} s={s} />;
}

type CardProps = ToolCardProps & { s: CardState };

function BashCard({ use, callKey, result, output, running, queued, s }: CardProps) {
  const elapsed = useElapsed(callKey ?? String(use.id ?? ""), running);
  const command = typeof s.input.command === "string" ? s.input.command : "";
  const description = str(s.input.description);
  const background = str(s.meta.background);
  if (s.input.run_in_background === true && result && !isFailed(result) && background) {
    return (
      <StepRow icon={<SquareTerminal size={14} />} title={`В фоне: ${description ?? "команда"}`} detail={background}>
        <Command command={command} />
      </StepRow>
    );
  }
  const d = description ?? "Команда";
  const exitCode = num(s.meta.exitCode);
  let title = d;
  if (s.refused) title = "Команда отклонена";
  else if (s.active) title = description ?? "Выполняю команду";
  else if (s.failed && s.meta.timedOut === true) title = `${d} — остановлена по времени`;
  else if (exitCode !== null && exitCode !== 0) title = `${d} — код ${exitCode}`;
  let detail: string | null = null;
  if (s.active) detail = running ? `${Math.max(1, elapsed)} с` : null;
  else if (description && !queued) detail = formatDuration(s.meta.durationMs) || null;
  const shown = s.active ? (output ?? "") : (str(s.meta.output) ?? s.text);
  let waiting: string | null = null;
  if (shown === "") {
    if (s.active) {
      waiting =
        "Команда работает" +
        (running ? ` ${Math.max(1, elapsed)} с` : "") +
        ", вывода пока нет" +
        (hasPipe(command) ? " — у команд через «|» он обычно появляется только в конце" : "") +
        ".";
    } else if (queued) waiting = "Ждёт, пока выполнится предыдущий шаг.";
  }
  return (
    <StepRow
      icon={<SquareTerminal size={14} />}
      title={title}
      active={s.active}
      failed={s.failed}
      queued={queued}
      queuedNote={queued ? "в очереди" : null}
      detail={detail}
      defaultOpen={s.active}
    >
      <Command command={command} />
      {shown !== "" && <OutputBox text={shown} error={s.failed} />}
      {waiting && <div className="text-sm text-fg3">{waiting}</div>}
      {s.refused && s.text !== "" && <div className="text-sm text-fg3">{s.text}</div>}
    </StepRow>
  );
}

function Command({ command }: { command: string }) {
  return (
    <div className="selectable whitespace-pre-wrap break-words font-mono text-[length:var(--code-font,13px)]">
      <span className="text-fg3">$ </span>
      {command}
    </div>
  );
}

function PathLine({ path }: { path: string }) {
  return path ? <div className="selectable break-all text-xs text-fg3">{displayPath(path)}</div> : null;
}

function ReadCard({ result, queued, queuedBehind, s }: CardProps) {
  const path = str(s.meta.path) ?? str(s.input.file_path) ?? str(s.input.path) ?? "";
  const file = fileName(path);
  if (s.meta.picture === true && !isFailed(result)) {
    const w = num(s.meta.width);
    const h = num(s.meta.height);
    const image = isObject(result?.image) ? str(result!.image.path) : null;
    return (
      <StepRow icon={<Camera size={14} />} title={`Посмотрел ${file}`} detail={w !== null && h !== null ? `${w}×${h}` : null}>
        <PathLine path={path} />
        {image ? <Screenshot path={image} size="small" /> : s.text !== "" && <OutputBox text={s.text} />}
      </StepRow>
    );
  }
  const title = isFailed(result) ? `Не прочитан ${file}` : result ? `Прочитан ${file}` : `Читаю ${file}`;
  const [from, to, lines] = [num(s.meta.from), num(s.meta.to), num(s.meta.lines)];
  const detail =
    from !== null && to !== null && lines !== null && to < lines
      ? `строки ${from}–${to} из ${lines}`
      : lines !== null
        ? plural(lines, "строка", "строки", "строк")
        : null;
  return (
    <StepRow
      icon={<FileText size={14} />}
      title={title}
      active={s.active}
      failed={isFailed(result)}
      queued={queued}
      queuedNote={queued ? (queuedBehind ? `в очереди — после «${queuedBehind}»` : "в очереди") : null}
      detail={detail}
    >
      <PathLine path={path} />
      {isFailed(result) ? <OutputBox text={s.text} error /> : result && <ReadPreviewView preview={readPreviewOf(s.text, path)} />}
    </StepRow>
  );
}

function SearchCard({ use, result, s }: CardProps) {
  const glob = use.name === "Glob";
  const pattern = typeof s.input.pattern === "string" ? s.input.pattern : "";
  const n = num(glob ? s.meta.count : s.meta.files);
  return (
    <StepRow
      icon={glob ? <FolderSearch size={14} /> : <Search size={14} />}
      title={glob ? `Файлы «${pattern}»` : `Поиск «${pattern}»`}
      active={s.active}
      failed={isFailed(result)}
      detail={n === null ? null : n === 0 ? "ничего" : files(n)}
    >
      {s.text !== "" && <OutputBox text={s.text} error={isFailed(result)} />}
    </StepRow>
  );
}

function ChangeCard({ use, result, running, corrected, s }: CardProps) {
  const inputPath = str(s.input.file_path) ?? str(s.input.path) ?? "";
  const path = str(s.meta.path) ?? inputPath;
  const file = fileName(path);
  const diff = typeof s.meta.diff === "string" ? s.meta.diff : null;
  let title: string;
  if (corrected && isFailed(result)) title = `Уточнил правку в ${file}`;
  else if (s.refused) title = `Отклонено: ${file}`;
  else if (isFailed(result)) title = `Не изменён ${file}`;
  else if (!result) title = running ? `Записываю ${file}` : `Готовлю ${file}`;
  else if (use.name === "Write") title = `${s.meta.created === true ? "Создан" : "Перезаписан"} ${file}`;
  else title = `Изменён ${file}`;
  const ok = !isFailed(result);
  return (
    <StepRow
      icon={<FilePen size={14} />}
      title={title}
      active={s.active}
      failed={s.failed}
      detail={diff !== null && ok ? `+${num(s.meta.added) ?? 0} −${num(s.meta.removed) ?? 0}` : null}
    >
      <PathLine path={path} />
      {diff !== null && ok ? <DiffView diff={diff} /> : s.text !== "" && <OutputBox text={s.text} error={s.failed} />}
    </StepRow>
  );
}

function ExternalLink({ href, label }: { href: string; label: string }) {
  if (webAddress(href) === null) return <div className="selectable break-all text-sm">{label}</div>;
  return (
    <a href={href} target="_blank" rel="noreferrer noopener" className="break-all text-sm underline">
      {label}
    </a>
  );
}

function WebFetchCard({ result, running, s }: CardProps) {
  const url = typeof s.input.url === "string" ? s.input.url : "";
  const host = hostOf(url);
  let title = `Прочитал ${host}`;
  if (s.refused) title = `Не открыта ${host}`;
  else if (running || !result) title = `Читаю ${host}`;
  else if (isFailed(result)) title = `Не открылась ${host}`;
  const chars = num(s.meta.chars);
  return (
    <StepRow
      icon={<Globe size={14} />}
      title={title}
      active={s.active}
      failed={s.failed}
      detail={chars !== null ? plural(chars, "знак", "знака", "знаков") : null}
    >
      {url && <ExternalLink href={url} label={str(s.meta.url) ?? url} />}
      {s.text !== "" && <OutputBox text={cutText(s.text, 4000)} error={s.failed} />}
    </StepRow>
  );
}

function BrowserCard({ result, running, s }: CardProps) {
  const forms = browserForms(s.input);
  const action = str(s.input.action) ?? "snapshot";
  let title = forms.done;
  if (s.refused) title = "Браузер: отклонено";
  else if (isFailed(result)) title = action === "open" ? `Не открылась ${hostOf(s.input.url)}` : `${forms.done} — не получилось`;
  else if (running || !result) title = forms.doing;
  const image = action === "screenshot" && result && !isFailed(result) && !s.refused ? str(s.meta.image) : null;
  const script = action === "eval" && typeof s.input.script === "string" ? s.input.script : null;
  const hasBody = script !== null || s.text !== "";
  return (
    <div>
      <StepRow
        icon={<Globe size={14} />}
        title={title}
        active={s.active}
        failed={s.failed}
        detail={result && !isFailed(result) && !s.refused ? str(s.meta.title) : null}
      >
        {hasBody && (
          <>
            {script !== null && <OutputBox text={script} />}
            {s.text !== "" && <OutputBox text={cutText(s.text, 4000)} error={s.failed} />}
          </>
        )}
      </StepRow>
      {image && <Screenshot path={image} size="large" />}
    </div>
  );
}

function ComputerCard({ result, running, s }: CardProps) {
  const forms = computerForms(s.input);
  let title = forms.done;
  if (s.refused) title = "Компьютер: отклонено";
  else if (isFailed(result)) title = `${forms.done} — не получилось`;
  else if (running || !result) title = forms.doing;
  const image = result && isObject(result.image) ? str(result.image.path) : null;
  return (
    <StepRow icon={<Monitor size={14} />} title={title} active={s.active} failed={s.failed}>
      {(s.failed || image) && (
        <>
          {s.failed && s.text !== "" && <OutputBox text={s.text} error />}
          {image && <Screenshot path={image} size="small" alt="Снимок экрана" />}
        </>
      )}
    </StepRow>
  );
}

function TaskCard({ use, s }: CardProps) {
  const task = String(s.input.task_id ?? "");
  const exitCode = num(s.meta.exitCode);
  let title = `Вывод фоновой задачи ${task}`;
  if (use.name === "TaskStop") title = `Остановлена фоновая задача ${task}`;
  else if (s.meta.running === false) title = `Фоновая задача ${task} завершилась` + (exitCode !== null && exitCode !== 0 ? ` — код ${exitCode}` : "");
  const command = str(s.meta.command);
  const out = str(s.meta.output) ?? s.text;
  return (
    <StepRow icon={<SquareTerminal size={14} />} title={title} active={s.active} failed={s.failed}>
      {(command || out !== "") && (
        <>
          {command && <Command command={command} />}
          {out !== "" && <OutputBox text={out} error={s.failed} />}
        </>
      )}
    </StepRow>
  );
}

function AgentCard({ result, running, output, renderSteps, s }: CardProps) {
  const kind = typeof s.input.subagent_type === "string" && /explore/i.test(s.input.subagent_type) ? "Исследование" : "Субагент";
  const calls = num(s.meta.calls);
  const model = str(s.meta.model);
  const prompt = typeof s.input.prompt === "string" ? s.input.prompt : "";
  const steps = Array.isArray(s.meta.steps) ? (s.meta.steps as Block[]).filter((b) => !(isObject(b) && b.type === "text")) : null;
  return (
    <StepRow
      icon={<Bot size={14} />}
      title={`${kind}: ${str(s.input.description) ?? "задача"}`}
      active={s.active}
      failed={s.failed}
      detail={result && calls !== null ? plural(calls, "шаг", "шага", "шагов") : null}
      defaultOpen={running}
    >
      {model && <div className="text-xs text-fg3">Модель субагента: {model}</div>}
      {prompt !== "" && (
        <StepRow icon={<ClipboardList size={14} />} title="Задача субагенту">
          <div className="selectable whitespace-pre-wrap text-sm">{prompt}</div>
        </StepRow>
      )}
      {!result && running && output !== undefined && output !== "" && <OutputBox text={output} />}
      {result && steps && steps.length > 0 && renderSteps?.(steps)}
      {result && (s.failed ? <OutputBox text={s.text} error /> : s.text !== "" && <Markdown text={s.text} className="prose-chat" />)}
    </StepRow>
  );
}

function PlanStepCard({ result, s }: CardProps) {
  const title = !result ? "План на одобрении" : isFailed(result) ? "План отправлен на доработку" : "План одобрен — работа началась";
  const plan = typeof s.input.plan === "string" ? s.input.plan : "";
  return (
    <StepRow icon={<ClipboardList size={14} />} title={title}>
      {(plan !== "" || (isFailed(result) && s.text !== "")) && (
        <>
          {plan !== "" && <Markdown text={plan} className="prose-chat" />}
          {isFailed(result) && s.text !== "" && <div className="text-sm text-fg3">{s.text}</div>}
        </>
      )}
    </StepRow>
  );
}

function TodoCard({ s, running, output }: CardProps) {
  const todos = todosOf(s.input.todos);
  const done = todos.filter((t) => t.status === "completed").length;
  return (
    <StepRow icon={<ListTodo size={14} />} title="Список задач" detail={`${done} из ${todos.length}`} defaultOpen>
      {todos.length > 0 && <TodoList todos={todos} running={running || output !== undefined} />}
    </StepRow>
  );
}

function QuestionStepCard({ s }: CardProps) {
  const questions = Array.isArray(s.input.questions) ? s.input.questions.filter(isObject) : [];
  const answers = isObject(s.meta.answers) ? s.meta.answers : null;
  return (
    <StepRow icon={<MessageCircleQuestion size={14} />} title={s.refused ? "Вопрос без ответа" : "Вопрос"} defaultOpen>
      {questions.length > 0 &&
        questions.map((q, i) => {
          const text = typeof q.question === "string" ? q.question : "";
          let line = text;
          if (answers) {
            const a = answers[text];
            const list = Array.isArray(a) ? a.map(String) : typeof a === "string" && a !== "" ? [a] : [];
            line += " — " + (list.length > 0 ? list.join(", ") : "нет ответа");
          }
          return (
            <div key={i} className="text-sm">
              {line}
            </div>
          );
        })}
    </StepRow>
  );
}

function McpCard({ use, s }: CardProps) {
  const parts = String(use.name).split("__");
  const server = str(s.meta.server) ?? parts[1] ?? "";
  const tool = str(s.meta.tool) ?? parts.slice(2).join("__");
  const showInput = !isEmptyInput(s.input);
  return (
    <StepRow
      icon={<Plug size={14} />}
      title={s.refused ? `Отклонено: ${tool}` : tool}
      active={s.active}
      failed={s.failed}
      detail={server || null}
    >
      {(showInput || s.text !== "") && (
        <>
          {showInput && <OutputBox text={json(s.input)} />}
          {s.text !== "" && <OutputBox text={cutText(s.text, 6000)} error={s.failed} />}
        </>
      )}
    </StepRow>
  );
}

export function GenericCard({ use, s }: CardProps) {
  const body = s.text !== "" ? s.text : isEmptyInput(s.input) ? "" : json(s.input);
  return (
    <StepRow icon={<Wrench size={14} />} title={typeof use.name === "string" && use.name !== "" ? use.name : "Инструмент"} active={s.active} failed={s.failed}>
      {body !== "" && <OutputBox text={body} error={s.failed} />}
    </StepRow>
  );
}
