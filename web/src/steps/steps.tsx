import type { Block, LiveRun } from "../chat/types";
import { Markdown } from "../markdown/markdown";

// A plain drawing of an agent answer's steps: its text blocks as Markdown, nothing else.

export function AgentSteps(props: { blocks: Block[]; streaming: boolean; live?: LiveRun; chatId: string }): React.JSX.Element {
  return (
    <div className="agent-steps">
      {props.blocks.map((b, i) =>
        b.type === "text" && typeof b.text === "string" && b.text.trim() !== "" ? <Markdown key={i} text={b.text} /> : null,
      )}
    </div>
  );
}

export function ChangeSummary(_props: { blocks: Block[]; onShow?: () => void }): React.JSX.Element | null {
  return null;
}
