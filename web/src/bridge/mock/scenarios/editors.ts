import type { Scenario } from "../mock_bridge";

// Two editors found on the computer; opening a project in one is recorded, and a Docker folder is
// refused the way the back end refuses it.

export const EDITORS = [
  { id: "vscode", name: "VS Code" },
  { id: "zed", name: "Zed" },
];

const opened: { editor: string; path: string }[] = [];

export const editorsHooks = {
  /** Every `open_in` that succeeded, in order. */
  opened: () => opened.map((o) => ({ ...o })),
  clear(): void {
    opened.length = 0;
  },
};

export const editorsScenario: Scenario = {
  editors_list: () => EDITORS.map((e) => ({ ...e })),
  open_in: (args: { editor?: unknown; path?: unknown }) => {
    const editor = String(args?.editor ?? "");
    const path = String(args?.path ?? "");
    if (!EDITORS.some((e) => e.id === editor)) throw `редактор ${editor} не найден`;
    if (path.startsWith("docker://")) throw "папку в контейнере Docker редактор не откроет — откройте её в терминале проекта";
    opened.push({ editor, path });
    return null;
  },
};
