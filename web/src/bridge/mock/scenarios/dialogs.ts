import type { Scenario } from "../mock_bridge";

// The system dialogs: the file picker answers two files, the folder picker one folder, the screen
// snip no path (the snip goes to the clipboard), and saving a text records its name and text.
// Every answer comes on the command's reply channel.

export const PICKED_FILES = ["/home/user/Документы/отчёт.pdf", "/home/user/Изображения/схема.png"];
export const PICKED_FOLDER = "/home/user/projects/kavra";

const saved: { name: string; text: string }[] = [];

export const dialogsHooks = {
  /** Every text saved through `save_text`, in order. */
  saved: () => saved.map((s) => ({ ...s })),
  clear(): void {
    saved.length = 0;
  },
};

export const dialogsScenario: Scenario = {
  pick_files: () => [...PICKED_FILES],
  pick_folder: () => PICKED_FOLDER,
  capture_screen: () => null,
  save_text: (args: { name?: unknown; text?: unknown }) => {
    saved.push({ name: String(args?.name ?? ""), text: String(args?.text ?? "") });
    return "saved";
  },
};
