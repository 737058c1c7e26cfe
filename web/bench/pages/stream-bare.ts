import "../../src/theme/theme.css";
import { mock } from "../../src/bridge/mock/current";
import { feed, shown } from "./feed";

// The peer of the stream bench: the same deltas, through the same mock bridge's "agent" event,
// appended to one <pre>.

const pre = document.createElement("pre");
pre.className = "whitespace-pre-wrap";
document.getElementById("root")!.append(pre);
mock.listen<{ text: string }>("agent", (e) => pre.append(e.text));

window.__stream = async () => {
  await feed((text) => mock.emit("agent", { type: "delta", chatId: "c1", msgId: "a-last", text }));
  await shown(() => pre);
};
window.__ready = true;
