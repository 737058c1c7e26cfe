import { FolderOpen } from "lucide-react";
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

/** "Открыть" and "Показать в папке" for one file, in the given button style. */
export function FileButtons({ path, className }: { path: string; className: string }) {
  return (
    <>
      <button type="button" className={className} onClick={() => void openFile(path)}>
        Открыть
      </button>
      <button type="button" className={className} aria-label={REVEAL_LABEL} onClick={() => void revealFile(path)}>
        <FolderOpen size={14} aria-hidden />
        {REVEAL_LABEL}
      </button>
    </>
  );
}
