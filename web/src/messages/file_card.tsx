import { FileText } from "lucide-react";
import { formatSize } from "../lib/format";
import { FileButtons } from "./file_actions";
import type { FilePart, MediaPart } from "./view_message";

// An attachment that is not shown as a picture or a video: its name, size and two actions.

export function FileCard({ part }: { part: FilePart | MediaPart }) {
  return (
    <div className="file-card flex max-w-[440px] items-center gap-3 rounded-xl border border-line bg-surface px-3 py-2" data-testid="file-card">
      <FileText size={18} className="shrink-0 text-fg3" aria-hidden />
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm text-fg" title={part.name || "файл"}>
          {part.name || "файл"}
        </div>
        <div className="text-xs text-fg3">{part.size > 0 ? formatSize(part.size) : "вложение"}</div>
      </div>
      <FileButtons path={part.path} className="btn btn-ghost btn-sm" />
    </div>
  );
}
