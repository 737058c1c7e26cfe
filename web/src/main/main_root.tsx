import { useEffect, useState } from "react";
import { Frame } from "../frame/frame";

/** The main window's root: the frame, mounted in the render after the first one. */
export function MainRoot() {
  // The frame starts in the render after the first one, so that its subscriptions and `ui_ready`
  // follow the page's own start-up calls.
  const [started, setStarted] = useState(false);
  useEffect(() => setStarted(true), []);
  return <div className="app-shell h-full">{started && <Frame />}</div>;
}
