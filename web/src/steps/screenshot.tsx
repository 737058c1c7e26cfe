import { useEffect, useState } from "react";
import { errorText, invoke } from "../lib/invoke";

// Screenshot files shown from their data, read once through `fs_read` while some card shows them.

type Shot = { image: string } | { error: string };

interface Entry {
  users: number;
  promise: Promise<Shot>;
}

const reads = new Map<string, Entry>();

function acquire(path: string): Entry {
  let entry = reads.get(path);
  if (!entry) {
    const promise = invoke<{ image?: unknown }>("fs_read", { path }).then(
      // Only a picture's data address is shown; anything else in the answer is not an image to load.
      (c): Shot => (c && typeof c.image === "string" && c.image.startsWith("data:image/") ? { image: c.image } : { error: "не картинка" }),
      (e: unknown): Shot => ({ error: errorText(e) }),
    );
    entry = { users: 0, promise };
    reads.set(path, entry);
  }
  entry.users++;
  return entry;
}

function release(path: string, entry: Entry): void {
  entry.users--;
  if (entry.users <= 0 && reads.get(path) === entry) reads.delete(path);
}

export function Screenshot({ path, size, alt = "" }: { path: string; size: "small" | "large"; alt?: string }) {
  const [shot, setShot] = useState<Shot | null>(null);
  useEffect(() => {
    let live = true;
    const entry = acquire(path);
    entry.promise.then((s) => live && setShot(s));
    return () => {
      live = false;
      release(path, entry);
    };
  }, [path]);
  if (!shot) return null;
  if ("error" in shot) return <div className="text-sm text-fg3">Снимок не открылся</div>;
  return (
    <img
      src={shot.image}
      alt={alt}
      className={size === "small" ? "max-h-[260px] max-w-full self-start rounded-lg border border-line" : "max-h-[420px] w-full rounded-lg border border-line object-contain"}
    />
  );
}
