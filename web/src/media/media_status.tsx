import { useMediaStatus } from "./use_media";

// The elapsed time sits in a box of its own, as wide as its characters in equal-width digits and
// one line high, and contained: its change every second is laid out and painted inside the box
// alone, not through the chat around it.
const ELAPSED_BOX = {
  display: "inline-block",
  position: "relative",
  contain: "strict",
  height: "1lh",
  verticalAlign: "bottom",
  fontVariantNumeric: "tabular-nums",
  whiteSpace: "nowrap",
} as const;

/**
 * A media run's status line in its answer's placeholder. Only this follows the one-second tick,
 * so a tick redraws the elapsed times of running generations and nothing else of the chat.
 */
export function MediaStatus({ msgId }: { msgId: string }) {
  const parts = useMediaStatus(msgId);
  if (!parts) return null;
  if (parts.elapsed === "") return <>{parts.label}</>;
  return (
    <>
      {parts.label}{" "}
      <span className="media-elapsed" style={{ ...ELAPSED_BOX, width: `${parts.elapsed.length}ch` }}>
        {parts.elapsed}
      </span>
      {parts.suffix}
    </>
  );
}
