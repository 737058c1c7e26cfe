import { errorText, invoke } from "../lib/invoke";
import { toast } from "../ui/toast";

// Opening an attachment with the system's program or showing it in the file manager; a failure
// becomes an error toast with the back end's text.

export async function openFile(path: string): Promise<void> {
  try {
    await invoke("fs_open", { path });
  } catch (e) {
    toast(`Не удалось открыть: ${errorText(e)}`, "error");
  }
}

export async function revealFile(path: string): Promise<void> {
  try {
    await invoke("fs_reveal", { path });
  } catch (e) {
    toast(`Не удалось показать: ${errorText(e)}`, "error");
  }
}

/** The label of the button that shows a file in the file manager, as Linux names it. */
export const REVEAL_LABEL = "Показать в папке";
