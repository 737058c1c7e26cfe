import { beforeEach, describe, expect, it, vi } from "vitest";
import { fresh } from "./fresh";
import { trackObjectUrls } from "./object_urls";

// The stored drafts: limits by count, age and length, the one-time removal of the new chat's
// draft, and a full browser store.

const DAY = 86_400_000;
const NOW = new Date(2026, 5, 1, 12, 0, 0).getTime();

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

async function drafts() {
  await fresh();
  return import("../../src/composer/drafts");
}

const stored = () => JSON.parse(localStorage.getItem("kavra-drafts") ?? "{}") as Record<string, { text: string; files: { path: string }[]; at: number }>;
const file = (path: string) => ({ key: path, path, name: path.split("/").pop()!, mime: "", size: 0 });

describe("stored drafts", () => {
  it("the 101st draft pushes out the oldest; one older than 30 days is gone after the next write", async () => {
    const d = await drafts();
    for (let i = 0; i < 100; i++) d.saveDraft(`chat:${i}`, `текст ${i}`, [], NOW - (100 - i) * 1000);
    d.saveDraft("chat:new", "ещё", [], NOW);
    const keys = Object.keys(stored());
    expect(keys).toHaveLength(100);
    expect(keys).not.toContain("chat:0");
    expect(keys).toContain("chat:new");

    localStorage.setItem("kavra-drafts", JSON.stringify({ old: { text: "давно", files: [], at: NOW - 31 * DAY }, fresh: { text: "вчера", files: [], at: NOW - DAY } }));
    d.saveDraft("chat:x", "сейчас", [], NOW);
    expect(Object.keys(stored()).sort()).toEqual(["chat:x", "fresh"]);
  });

  it("a text over 200,000 characters is stored empty with its file; the page keeps the whole text", async () => {
    const d = await drafts();
    const long = "ы".repeat(200_001);
    d.saveDraft("chat:a", long, [file("/home/user/a.pdf")], NOW);
    expect(stored()["chat:a"]).toEqual({ text: "", files: [{ path: "/home/user/a.pdf", name: "a.pdf", mime: "", size: 0 }], at: NOW });
    expect(d.loadDraft("chat:a")?.text).toBe(long);
    // After a reload only the stored entry is left: its file comes back under a key of its own.
    const reloaded = await drafts();
    expect(reloaded.loadDraft("chat:a")).toEqual({ text: "", attachments: [{ key: "r1", path: "/home/user/a.pdf", name: "a.pdf", mime: "", size: 0 }] });
  });

  it("blank text without files removes the draft", async () => {
    const d = await drafts();
    d.saveDraft("chat:a", "есть", [], NOW);
    d.saveDraft("chat:a", "  \n", [], NOW);
    expect(localStorage.getItem("kavra-drafts")).toBeNull();
    expect(d.loadDraft("chat:a")).toBeNull();
  });

  it("the first start without the marker drops the new chat's draft once", async () => {
    localStorage.setItem("kavra-drafts", JSON.stringify({ new: { text: "старый", files: [], at: NOW }, "chat:a": { text: "a", files: [], at: NOW } }));
    const d = await drafts();
    d.fixNewDraftOnce();
    expect(Object.keys(stored())).toEqual(["chat:a"]);
    expect(localStorage.getItem("kavra-drafts-new-fixed")).toBe("1");
    d.saveDraft("new", "новый", [], NOW);
    const again = await drafts();
    again.fixNewDraftOnce();
    expect(again.loadDraft("new")?.text).toBe("новый");
  });

  it("a full store drops the oldest other drafts until the current one fits", async () => {
    const d = await drafts();
    for (let i = 0; i < 5; i++) d.saveDraft(`chat:${i}`, "x".repeat(100), [], NOW - (5 - i) * 1000);
    // A store that takes at most 400 characters of drafts.
    const real = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === "kavra-drafts" && value.length > 400) throw new DOMException("full", "QuotaExceededError");
      real.call(this, key, value);
    });
    d.saveDraft("chat:now", "свежий", [], NOW);
    const kept = stored();
    expect(kept["chat:now"].text).toBe("свежий");
    expect(Object.keys(kept)).not.toContain("chat:0");
    expect(Object.keys(kept)).toContain("chat:4");
    // The draft alone does not fit: its text goes, its files stay.
    d.saveDraft("chat:big", "y".repeat(1000), [file("/f.txt")], NOW + 1);
    expect(stored()).toEqual({ "chat:big": { text: "", files: [{ path: "/f.txt", name: "f.txt", mime: "", size: 0 }], at: NOW + 1 } });
  });
});

describe("the page's copies of drafts", () => {
  it("a draft pushed out of the store lets its pasted pictures go, and the page no longer holds it", async () => {
    const urls = trackObjectUrls();
    const d = await drafts();
    const { pastedFile } = await import("../../src/composer/attachments");
    const picture = () => pastedFile(new File(["png"], "снимок.png", { type: "image/png" }));
    for (let i = 0; i < 150; i++) d.saveDraft(`chat:${i}`, "", [picture()], NOW - (150 - i) * 1000);
    expect(urls.held()).toHaveLength(100);
    expect(d.loadDraft("chat:0")).toBeNull();
    expect(d.loadDraft("chat:149")?.attachments).toHaveLength(1);
    expect(urls.held().sort()).toEqual(Object.keys(stored()).map((k) => d.loadDraft(k)!.attachments[0].preview).sort());
  });

  it("a draft that is sent keeps its pictures for the message on its way", async () => {
    const urls = trackObjectUrls();
    const d = await drafts();
    const { pastedFile } = await import("../../src/composer/attachments");
    d.saveDraft("chat:a", "", [pastedFile(new File(["png"], "снимок.png", { type: "image/png" }))], NOW);
    d.removeDraft("chat:a");
    expect(urls.held()).toHaveLength(1);
  });
});
