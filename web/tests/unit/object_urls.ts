import { onTestFinished } from "vitest";

// jsdom has no object addresses: these stand-ins record each one made and each one let go, and
// are taken away when the test ends.
export function trackObjectUrls() {
  const made: string[] = [];
  const released: string[] = [];
  const urls = URL as unknown as Record<string, unknown>;
  urls.createObjectURL = () => {
    const url = `blob:object-${made.length + 1}`;
    made.push(url);
    return url;
  };
  urls.revokeObjectURL = (url: string) => void released.push(url);
  onTestFinished(() => {
    delete urls.createObjectURL;
    delete urls.revokeObjectURL;
  });
  /** The addresses made and not let go. */
  const held = () => made.filter((u) => !released.includes(u));
  return { made, released, held };
}
