import "../../src/theme/theme.css";
import { mock } from "../../src/bridge/mock/current";
import { feed, shown } from "./feed";
import { reportWhenAsked } from "./probe";

// The peer of the stream bench: the same deltas, through the same mock bridge's "agent" event,
// appended to one <pre>.

const pre = document.createElement("pre");
pre.className = "whitespace-pre-wrap";
// One text node that grows: the browser lays out one run of text, not thousands of nodes.
const text = pre.appendChild(document.createTextNode(""));
document.getElementById("root")!.append(pre);
mock.listen<{ text: string }>("agent", (e) => text.appendData(e.text));

window.__stream = async () => {
  await feed((text) => mock.emit("agent", { type: "delta", chatId: "c1", msgId: "a-last", text }));
  await shown(() => pre);
};
window.__ready = true;
reportWhenAsked(() => window.__ready === true);
