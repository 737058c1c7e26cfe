import "../theme/theme.css";
import { useRef, useState } from "react";
import { Composer } from "../composer/composer";
import type { ComposerHandle } from "../composer/types";
import { initAuth } from "../lib/auth";
import { startPage } from "../lib/startup";
import { setTheme } from "../lib/theme";
import type { ModelKind } from "../models/catalogue";
import { ModelPicker } from "../models/picker";
import { StartScreen } from "../start/start_screen";
import { QWEN_MAX } from "../../tests/fixtures/models";

// A page of the mock build with the composer alone: on the start screen (`?start`), or at the foot
// of an empty column with buttons that switch its draft key. What it sends is recorded in
// `window.__composerSent`.

declare global {
  interface Window {
    __composerSent?: { text: string; files: unknown[]; toggles: unknown }[];
  }
}

const params = new URLSearchParams(location.search);
const THEME = params.get("theme");

const MODEL = QWEN_MAX;

function ComposerCheck() {
  const [draftKey, setDraftKey] = useState(params.get("key") ?? "chat:a");
  const [folder, setFolder] = useState(params.get("folder") ?? "");
  const ref = useRef<ComposerHandle>(null);
  const kind: ModelKind = "chat";
  const composer = (
    <Composer
      ref={ref}
      model={MODEL}
      busy={false}
      onSend={async (text, files, toggles) => {
        (window.__composerSent ??= []).push({ text, files, toggles });
      }}
      onCommand={() => {}}
      history={["Первый вопрос", "Второй вопрос"]}
      onStop={() => {}}
      onConnect={() => {}}
      hero={params.has("start")}
      autoFocus
      folder={folder || undefined}
      onFolder={setFolder}
      contextTokens={Number(params.get("context") ?? 0)}
      draftKey={draftKey}
      kind={kind}
      kinds={["chat"]}
      onKind={() => {}}
      picker={<ModelPicker models={[MODEL]} current={MODEL} onChange={() => {}} onConnect={() => {}} compact />}
    />
  );
  if (params.has("start")) {
    return <StartScreen kind={kind} noModels={false} composer={composer} composerRef={ref} onConnect={() => {}} />;
  }
  return (
    <div className="flex h-full flex-col">
      <div className="flex gap-2 p-4">
        {["chat:a", "chat:b", "new"].map((key) => (
          <button key={key} type="button" className="btn btn-secondary btn-sm" data-testid={`key-${key}`} onClick={() => setDraftKey(key)}>
            {key}
          </button>
        ))}
      </div>
      <div className="mt-auto p-4">{composer}</div>
    </div>
  );
}

void startPage(ComposerCheck, () => {
  void initAuth();
  if (THEME === "light" || THEME === "dark") setTheme(THEME);
});
