import { useEffect, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { loadSettings } from "./settings";
import { applyTheme } from "./theme";
import { queryClient } from "./query";
import { Toaster } from "../ui/toast";

// The start-up of every page: settings first, then the theme, then the first render inside the
// query cache's provider together with the toasts; `afterFirstRender` runs once that render is done.

function AfterFirstRender({ run }: { run: () => void }) {
  useEffect(run, []);
  return null;
}

export async function startPage(Root: ComponentType, afterFirstRender: () => void): Promise<void> {
  await loadSettings();
  applyTheme();
  const container = document.getElementById("root");
  if (!container) return;
  createRoot(container).render(
    <QueryClientProvider client={queryClient}>
      <Root />
      <Toaster />
      <AfterFirstRender run={afterFirstRender} />
    </QueryClientProvider>,
  );
}
