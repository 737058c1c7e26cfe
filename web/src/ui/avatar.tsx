import { useState } from "react";

/** The upper-case initials of the first two words; "?" for an empty name. */
export function initials(name: string): string {
  const words = name.trim().split(/\s+/u).filter(Boolean).slice(0, 2);
  const text = words.map((w) => Array.from(w)[0] ?? "").join("").toUpperCase();
  return text || "?";
}

export interface AvatarProps {
  name: string;
  src?: string | null;
  size?: number;
  className?: string;
}

/** A picture, or the initials on a round badge; a picture that fails to load falls back to the initials. */
export function Avatar({ name, src, size = 32, className = "" }: AvatarProps) {
  // Remembers which address failed, so a new address is tried again without an effect that could
  // run after a fast failure and undo it.
  const [brokenSrc, setBrokenSrc] = useState<string | null>(null);
  const broken = !!src && src === brokenSrc;
  const box = { width: size, height: size };
  if (src && !broken) {
    return (
      <img
        src={src}
        alt={name}
        className={`avatar shrink-0 rounded-full object-cover ${className}`}
        style={box}
        onError={() => setBrokenSrc(src)}
      />
    );
  }
  return (
    <span
      className={`avatar inline-flex shrink-0 select-none items-center justify-center rounded-full bg-strong font-semibold text-fg ${className}`}
      style={{ ...box, fontSize: size * 0.36 }}
      aria-label={name || undefined}
    >
      {initials(name)}
    </span>
  );
}
