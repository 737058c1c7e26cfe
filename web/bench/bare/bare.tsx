import { createRoot } from "react-dom/client";

// The baseline of bench/web-start: React 19 rendering one element, nothing else.
createRoot(document.getElementById("root")!).render(<div>bare</div>);
