import type { Scenario } from "../mock_bridge";

// The folder dialog answers the folder a test sets (null: the user cancelled), on the reply channel.

export const DEFAULT_PICKED_FOLDER = "/home/user/projects/kavra";

let answer: string | null = DEFAULT_PICKED_FOLDER;

export const pickFolderHooks = {
  /** What the next dialogs answer; null stands for a cancelled dialog. */
  answer(folder: string | null): void {
    answer = folder;
  },
};

export const pickFolderScenario: Scenario = {
  pick_folder: () => answer,
};
