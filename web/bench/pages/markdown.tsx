import "../../src/theme/theme.css";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { Markdown } from "../../src/markdown/markdown";
import { ANSWER, answerBox, timed } from "./measure";

// The long answer drawn by the message view's renderer, committed synchronously.
window.__render = () => {
  const root = createRoot(answerBox());
  return timed(() => flushSync(() => root.render(<Markdown text={ANSWER} />)));
};
