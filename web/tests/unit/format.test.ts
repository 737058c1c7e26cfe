import { beforeEach, describe, expect, it } from "vitest";
import { dayGroup, formatRubles, formatSize, formatTime, plural, pluralWord } from "../../src/lib/format";
import { baseName, displayPath, setHomeDir } from "../../src/lib/paths";
import { newId, nowSeconds } from "../../src/lib/ids";
import { planCovers, planState } from "../../src/lib/plan";
import { addUndone, limitDrafts, readPaneWidth, readSidebarWidth, readTerminalHeight, clampTerminalHeight } from "../../src/lib/storage";

const secondsOf = (d: Date) => Math.floor(d.getTime() / 1000);

describe("formatting", () => {
  it("formatSize and formatRubles", () => {
    const rows: [string, string][] = [
      [formatSize(1023), "1023 Б"],
      [formatSize(1536), "2 КБ"],
      [formatSize(1_572_864), "1,5 МБ"],
      [formatSize(), "0 Б"],
      [formatRubles(30), "30 ₽"],
      [formatRubles(1234.5), "1\u00a0234,50 ₽"],
    ];
    for (const [got, expected] of rows) expect(got).toBe(expected);
  });

  it("plural follows the Russian rule", () => {
    const rows = [
      { n: 1, word: "файл" },
      { n: 21, word: "файл" },
      { n: 22, word: "файла" },
      { n: 4, word: "файла" },
      { n: 11, word: "файлов" },
      { n: 111, word: "файлов" },
      { n: 0, word: "файлов" },
      { n: -2, word: "файла" },
    ];
    for (const row of rows) {
      expect(pluralWord(row.n, "файл", "файла", "файлов"), String(row.n)).toBe(row.word);
    }
    expect(plural(21, "файл", "файла", "файлов")).toBe("21 файл");
  });

  it("dayGroup by local days from 1 June 2026", () => {
    const rows = [
      { name: "today", t: new Date(2026, 5, 1, 0, 5), expected: "Сегодня" },
      { name: "yesterday", t: new Date(2026, 4, 31, 23, 50), expected: "Вчера" },
      { name: "6 days ago", t: new Date(2026, 4, 26, 9), expected: "Последние 7 дней" },
      { name: "29 days ago", t: new Date(2026, 4, 3, 9), expected: "Последние 30 дней" },
      { name: "5 March 2026", t: new Date(2026, 2, 5, 9), expected: "Март 2026" },
      { name: "in the future", t: new Date(2026, 5, 3, 9), expected: "Сегодня" },
    ];
    for (const row of rows) expect(dayGroup(secondsOf(row.t)), row.name).toBe(row.expected);
  });

  it("formatTime shows the time today and the date otherwise", () => {
    expect(formatTime(secondsOf(new Date(2026, 5, 1, 9, 5)))).toBe("09:05");
    expect(formatTime(secondsOf(new Date(2026, 2, 5, 9, 5)))).toMatch(/^5 мар\.?,? 09:05$/);
  });
});

describe("paths", () => {
  beforeEach(() => setHomeDir(""));

  it("displayPath", () => {
    const rows = [
      { name: "ssh target and path", home: "", p: "ssh://host/srv/app", expected: "host:/srv/app" },
      { name: "docker without path", home: "", p: "docker://box", expected: "box" },
      { name: "wsl", home: "", p: "wsl://Ubuntu/home/a", expected: "Ubuntu:/home/a" },
      { name: "inside home", home: "/home/me/", p: "/home/me/proj", expected: "~/proj" },
      { name: "home itself", home: "/home/me", p: "/home/me", expected: "~" },
      { name: "sibling of home", home: "/home/me", p: "/home/meet", expected: "/home/meet" },
      { name: "windows home", home: "C:\\Users\\me", p: "C:\\Users\\me\\proj", expected: "~\\proj" },
      { name: "windows sibling", home: "C:\\Users\\me", p: "C:\\Users\\meet", expected: "C:\\Users\\meet" },
      { name: "root as home stores none", home: "/", p: "/etc/hosts", expected: "/etc/hosts" },
      { name: "empty", home: "/home/me", p: "", expected: "" },
    ];
    for (const row of rows) {
      setHomeDir(row.home);
      expect(displayPath(row.p), row.name).toBe(row.expected);
    }
  });

  it("baseName", () => {
    expect([baseName("/a/b/"), baseName("C:\\x\\y.txt"), baseName("/"), baseName("")]).toEqual(["b", "y.txt", "/", ""]);
  });
});

describe("ids and plans", () => {
  it("newId gives 24 lower-case hexadecimal characters, different each time", () => {
    const a = newId();
    expect(a).toMatch(/^[0-9a-f]{24}$/);
    expect(newId()).not.toBe(a);
    expect(nowSeconds()).toBe(secondsOf(new Date(2026, 5, 1, 12)));
  });

  it("planCovers and planState", () => {
    const listed = { models: ["glm-5"] };
    expect(planCovers("kavra:glm-5", listed)).toBe(true);
    expect(planCovers("kavra:kimi-k2", listed)).toBe(false);
    expect(planCovers("kavra:Kimi-K2", {})).toBe(true);
    expect(planCovers("", {})).toBe(false);
    expect(planState(null, "kavra:glm-5")).toBeNull();
    expect(planState(listed, "kavra:glm-5")).toBe("plan");
    expect(planState({ ...listed, blocked: true }, "kavra:glm-5")).toBe("wait");
    expect(planState({ ...listed, blocked: true, overflow: true }, "kavra:glm-5")).toBeNull();
  });
});

describe("browser storage", () => {
  beforeEach(() => localStorage.clear());

  it("stored sizes outside their ranges count as absent", () => {
    const rows = [
      { key: "kavra-sidebar-width", value: "abc", read: readSidebarWidth, expected: 268 },
      { key: "kavra-sidebar-width", value: "500", read: readSidebarWidth, expected: 268 },
      { key: "kavra-sidebar-width", value: "300", read: readSidebarWidth, expected: 300 },
      { key: "kavra-pane-width", value: "300", read: readPaneWidth, expected: 460 },
      { key: "kavra-pane-width", value: "640", read: readPaneWidth, expected: 640 },
      { key: "kavra-terminal-height", value: "0", read: readTerminalHeight, expected: 260 },
      { key: "kavra-terminal-height", value: "", read: readTerminalHeight, expected: 260 },
      { key: "kavra-terminal-height", value: "320", read: readTerminalHeight, expected: 320 },
    ];
    for (const row of rows) {
      localStorage.setItem(row.key, row.value);
      expect(row.read(), `${row.key}=${row.value}`).toBe(row.expected);
    }
    expect(clampTerminalHeight(900, 1000)).toBe(600);
    expect(clampTerminalHeight(50, 1000)).toBe(140);
  });

  it("drafts keep the newest 100 of the last 30 days, long texts blanked, files with paths", () => {
    const now = Date.now();
    const drafts: Record<string, { text: string; files: { path: string; name: string; mime: string; size: number }[]; at: number }> = {};
    for (let i = 0; i < 120; i++) drafts[`chat:${i}`] = { text: `t${i}`, files: [], at: now - i * 1000 };
    drafts.old = { text: "old", files: [], at: now - 2_592_000_001 };
    drafts.long = { text: "я".repeat(200_001), files: [{ path: "", name: "a", mime: "", size: 1 }, { path: "/b", name: "b", mime: "", size: 1 }], at: now + 1 };
    const kept = limitDrafts(drafts, now);
    const keys = Object.keys(kept);
    expect(keys).toHaveLength(100);
    expect(keys[0]).toBe("long");
    expect(keys).not.toContain("old");
    expect(keys).not.toContain("chat:99");
    expect(kept.long.text).toBe("");
    expect(kept.long.files.map((f) => f.path)).toEqual(["/b"]);
  });

  it("the undone list is cut to its last 200 before an id is added", () => {
    const list = Array.from({ length: 250 }, (_, i) => `m${i}`);
    const next = addUndone(list, "new");
    expect(next).toHaveLength(201);
    expect(next[0]).toBe("m50");
    expect(next.at(-1)).toBe("new");
  });
});
