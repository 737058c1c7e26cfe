import { useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { ChevronDown, ExternalLink } from "lucide-react";
import { errorText, invoke } from "../lib/invoke";
import { editorsQuery } from "../lib/query";
import { Menu, MenuItem } from "../ui/menu";
import { toast } from "../ui/toast";

// "Открыть в…": the editors found on the computer, then the system's own opener.

interface EditorInfo {
  id: string;
  name: string;
}

const call = (cmd: string, args: Record<string, unknown>) => void invoke(cmd, args).catch((e: unknown) => toast(errorText(e), "error"));

export function OpenInMenu({ path, folder, compact = false }: { path: string; folder: boolean; compact?: boolean }) {
  const anchor = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const editors = useQuery({ ...editorsQuery(), enabled: open });
  const list = (Array.isArray(editors.data) ? editors.data : []).filter(
    (e): e is EditorInfo => typeof e === "object" && e !== null && typeof (e as EditorInfo).id === "string",
  );
  const pick = (run: () => void) => () => {
    setOpen(false);
    run();
  };
  return (
    <>
      <button
        ref={anchor}
        type="button"
        className={compact ? "icon-btn open-in" : "btn btn-ghost btn-sm open-in"}
        title="Открыть в…"
        aria-label="Открыть в…"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {compact ? (
          <ExternalLink size={14} />
        ) : (
          <>
            Открыть
            <ChevronDown size={12} />
          </>
        )}
      </button>
      <Menu anchor={anchor} open={open} onClose={() => setOpen(false)} placement="bottom-end" width={270}>
        {list.map((e) => (
          <MenuItem key={e.id} onSelect={pick(() => call("open_in", { editor: e.id, path }))}>
            {e.name}
          </MenuItem>
        ))}
        {list.length > 0 && <div className="my-1 border-t border-line" role="separator" />}
        <MenuItem onSelect={pick(() => call("fs_open", { path }))}>{folder ? "Открыть в файловом менеджере" : "Программой по умолчанию"}</MenuItem>
        {!folder && <MenuItem onSelect={pick(() => call("fs_reveal", { path }))}>Показать в папке</MenuItem>}
      </Menu>
    </>
  );
}
