import { FileCard } from "./file_card";
import { FileButtons, openFile } from "./file_actions";
import type { MediaPart, ViewPart } from "./view_message";

// The pictures and videos of an answer, then its other attachments as file cards.

export const IMAGE_MAX_HEIGHT = 420;
export const VIDEO_MAX_HEIGHT = 380;
export const GRID_MAX_WIDTH = 640;

/** Image and video parts that can be shown: they have both an address and a path. */
export function mediaOf(parts: readonly ViewPart[]): MediaPart[] {
  return parts.filter((p): p is MediaPart => (p.type === "image" || p.type === "video") && p.url !== "" && p.path !== "");
}

function MediaTile({ part, alone }: { part: MediaPart; alone: boolean }) {
  const size = alone ? { maxHeight: part.type === "image" ? IMAGE_MAX_HEIGHT : VIDEO_MAX_HEIGHT } : { width: "100%" };
  return (
    <div className="media-tile group/tile relative overflow-hidden rounded-xl" data-type={part.type}>
      {part.type === "image" ? (
        <img
          src={part.url}
          alt={part.name || "картинка"}
          title="Двойной щелчок — открыть"
          style={size}
          className="block max-w-full object-contain"
          onDoubleClick={() => void openFile(part.path)}
        />
      ) : (
        <video src={part.url} controls preload="metadata" style={size} className="block max-w-full" />
      )}
      <div className="absolute right-2 top-2 flex gap-1 opacity-0 transition-opacity group-hover/tile:opacity-100 focus-within:opacity-100">
        <FileButtons path={part.path} className="btn btn-secondary btn-sm" />
      </div>
    </div>
  );
}

export function MediaParts({ parts }: { parts: readonly ViewPart[] }) {
  const media = mediaOf(parts);
  const files = parts.filter((p) => p.type !== "sources" && !media.includes(p as MediaPart)) as Exclude<ViewPart, { type: "sources" }>[];
  if (media.length === 0 && files.length === 0) return null;
  return (
    <div className="mt-2 flex flex-col gap-2">
      {media.length === 1 && (
        <div className="media-single" data-layout="single">
          <MediaTile part={media[0]} alone />
        </div>
      )}
      {media.length > 1 && (
        <div className="media-grid grid grid-cols-2 gap-2" data-layout="grid" style={{ maxWidth: GRID_MAX_WIDTH }}>
          {media.map((p, i) => (
            <MediaTile key={i} part={p} alone={false} />
          ))}
        </div>
      )}
      {files.map((p, i) => (
        <FileCard key={i} part={p} />
      ))}
    </div>
  );
}
