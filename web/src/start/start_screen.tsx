import type { ReactNode, RefObject } from "react";
import type { ComposerHandle } from "../composer/types";
import type { ModelKind } from "../models/catalogue";

// The empty chat's screen: for now only the composer.

export function StartScreen(props: {
  kind: ModelKind;
  noModels: boolean;
  composer: ReactNode;
  composerRef: RefObject<ComposerHandle | null>;
  onConnect: () => void;
}) {
  return <div className="start-screen flex flex-1 flex-col items-center justify-center p-6">{props.composer}</div>;
}
