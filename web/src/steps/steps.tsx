import type { JSX, ReactNode } from "react";
import { Layers, SquareTerminal } from "lucide-react";
import type { Block, LiveRun } from "../chat/types";
import { useSettings } from "../lib/settings";
import { plural } from "../lib/format";
import { ThrottledMarkdown } from "../markdown/markdown";
import { AskCard } from "./ask_cards";
import { planSteps, type StepPlan, type StepItem } from "./model";
import { ReasoningSection } from "./reasoning";
import { ServerToolCard } from "./server_tool";
import { StepRow } from "./step_row";
import { ToolCard } from "./tool_card";

export { ChangeSummary } from "./change_summary";

// The trail of an agent answer: text, reasoning, one card per tool call, grouped runs of reads and
// commands, and the cards that wait for the user, in the order the answer made them.

export interface AgentStepsProps {
  blocks: Block[];
  streaming: boolean;
  live?: LiveRun;
  chatId: string;
}

export function AgentSteps(props: AgentStepsProps): JSX.Element {
  const settings = useSettings();
  const plan = planSteps(props.blocks, {
    streaming: props.streaming,
    live: props.live,
    showReasoning: settings.showReasoning,
    groupExplore: settings.groupExplore,
    groupCommands: settings.groupCommands,
  });
  const renderSub = (blocks: Block[]) => <SubSteps blocks={blocks} chatId={props.chatId} />;
  // The caret follows the answer's last text, also while a tool card below it runs.
  const caretKey = props.streaming ? plan.items.findLast((i) => i.kind === "text")?.key : undefined;
  return (
    <div className="agent-steps flex flex-col gap-1" data-testid="agent-steps">
      {plan.items.map((item) => (
        <Item key={item.key} item={item} plan={plan} props={props} renderSub={renderSub} caret={item.key === caretKey} />
      ))}
      {plan.orphanAsks.map((a) => (
        <AskCard key={`ask-${a.id}`} chatId={props.chatId} request={a} />
      ))}
      {plan.continuing && (
        <div className="flex items-center gap-2 py-1 text-sm text-fg3" data-testid="continuing">
          <span className="spark-dot animate-pulse" />
          Продолжаю…
        </div>
      )}
    </div>
  );
}

/** A sub-agent's steps: drawn by the same renderer, finished and without their texts. */
function SubSteps({ blocks, chatId }: { blocks: Block[]; chatId: string }) {
  return <AgentSteps blocks={blocks} streaming={false} chatId={chatId} />;
}

function Item({
  item,
  plan,
  props,
  renderSub,
  caret = false,
}: {
  item: StepItem;
  plan: StepPlan;
  props: AgentStepsProps;
  renderSub: (b: Block[]) => ReactNode;
  caret?: boolean;
}) {
  switch (item.kind) {
    case "text":
      // One renderer whether or not the block is still growing, so its end keeps the drawn text.
      return <ThrottledMarkdown text={item.text} className="prose-chat" live={item.last} caret={caret} />;
    case "compaction":
      return (
        <StepRow icon={<Layers size={14} />} title="Контекст сжат — дальше по резюме" testId="compaction">
          {item.summary !== "" && <div className="selectable whitespace-pre-wrap text-sm text-fg3">{item.summary}</div>}
        </StepRow>
      );
    case "note":
      return (
        <div className="flex justify-end" data-testid="note">
          <div className="selectable max-w-[80%] whitespace-pre-wrap rounded-2xl bg-soft px-3 py-2 text-sm">
            <span className="font-semibold">Вы:</span> {item.text}
          </div>
        </div>
      );
    case "reasoning":
      return <ReasoningSection parts={item.parts} active={item.active} />;
    case "server":
      return <ServerToolCard use={item.use} result={resultOf(plan, item.use)} />;
    case "tool":
      return <Tool use={item.use} plan={plan} props={props} renderSub={renderSub} />;
    case "group":
      return <Group item={item} plan={plan} props={props} renderSub={renderSub} />;
  }
}

const resultOf = (plan: StepPlan, use: Block) => {
  const key = plan.keys.get(use);
  return key !== undefined ? plan.results.get(key) : undefined;
};

function Tool({ use, plan, props, renderSub }: { use: Block; plan: StepPlan; props: AgentStepsProps; renderSub: (b: Block[]) => ReactNode }) {
  const key = plan.keys.get(use);
  const id = typeof use.id === "string" ? use.id : "";
  const result = resultOf(plan, use);
  const ask = key !== undefined ? plan.asks.get(key) : undefined;
  const running = key !== undefined && plan.runningKey === key;
  // Live output comes under the call's id; of the calls with that id it is the one still waiting.
  const outputs = props.live?.outputs;
  const live = key !== undefined && plan.firstWaiting(id) === key;
  const output = live && outputs && typeof outputs[id] === "string" ? outputs[id] : undefined;
  const queued = props.streaming && !result && !running && !ask;
  return (
    <ToolCard
      use={use}
      callKey={key}
      result={result}
      ask={ask}
      output={output}
      running={running}
      queued={queued}
      queuedBehind={plan.runningName}
      corrected={key !== undefined && plan.corrected.has(key)}
      chatId={props.chatId}
      renderSteps={renderSub}
    />
  );
}

function Group({ item, plan, props, renderSub }: { item: Extract<StepItem, { kind: "group" }>; plan: StepPlan; props: AgentStepsProps; renderSub: (b: Block[]) => ReactNode }) {
  let title: string;
  let detail: string | null = null;
  if (item.group === "bash") {
    title = `Выполнил ${plural(item.uses.length, "команду", "команды", "команд")}`;
  } else {
    title = props.streaming && item.uses.some((u) => !resultOf(plan, u)) ? "Изучаю" : "Изучил";
    const reads = item.uses.filter((u) => u.name === "Read").length;
    const searches = item.uses.length - reads;
    detail = [reads > 0 ? plural(reads, "файл", "файла", "файлов") : "", searches > 0 ? plural(searches, "поиск", "поиска", "поисков") : ""]
      .filter(Boolean)
      .join(", ");
  }
  return (
    <StepRow icon={item.group === "bash" ? <SquareTerminal size={14} /> : <Layers size={14} />} title={title} detail={detail} testId="step-group">
      {item.uses.map((u, i) => (
        <Tool key={plan.keys.get(u) ?? i} use={u} plan={plan} props={props} renderSub={renderSub} />
      ))}
    </StepRow>
  );
}
