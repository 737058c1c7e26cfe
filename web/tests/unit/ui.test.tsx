import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dismissToast, getToasts, toast } from "../../src/ui/toast";
import { placeMenu } from "../../src/ui/menu";
import { initials } from "../../src/ui/avatar";

describe("toasts", () => {
  beforeEach(() => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: new Date(2026, 5, 1, 12) });
  });
  afterEach(() => {
    for (const t of getToasts()) dismissToast(t.id);
    vi.useRealTimers();
    vi.setSystemTime(new Date(2026, 5, 1, 12));
  });

  it("a fifth toast drops the oldest", () => {
    for (const text of ["1", "2", "3", "4", "5"]) toast(text);
    expect(getToasts().map((t) => t.text)).toEqual(["2", "3", "4", "5"]);
  });

  it("info goes at 4,200 ms, error at 6,700 ms", () => {
    toast("info");
    toast("error", "error");
    const texts = () => getToasts().map((t) => t.text);
    vi.advanceTimersByTime(4199);
    expect(texts()).toEqual(["info", "error"]);
    vi.advanceTimersByTime(1);
    expect(texts()).toEqual(["error"]);
    vi.advanceTimersByTime(6699 - 4200);
    expect(texts()).toEqual(["error"]);
    vi.advanceTimersByTime(1);
    expect(texts()).toEqual([]);
  });
});

describe("menu placement", () => {
  const view = { width: 1000, height: 800 };
  const rows = [
    {
      name: "below the anchor",
      anchor: { left: 100, top: 100, right: 200, bottom: 140 },
      size: { width: 260, height: 200 },
      placement: "bottom-start" as const,
      expected: { side: "bottom", left: 100, top: 146 },
    },
    {
      name: "flipped above near the bottom edge",
      anchor: { left: 100, top: 700, right: 200, bottom: 740 },
      size: { width: 260, height: 200 },
      placement: "bottom-start" as const,
      expected: { side: "top", left: 100, top: 494 },
    },
    {
      name: "top placement that does not fit flips below",
      anchor: { left: 100, top: 50, right: 200, bottom: 90 },
      size: { width: 260, height: 200 },
      placement: "top-start" as const,
      expected: { side: "bottom", left: 100, top: 96 },
    },
    {
      name: "not fitting either side keeps the side with more room",
      anchor: { left: 100, top: 300, right: 200, bottom: 340 },
      size: { width: 260, height: 900 },
      placement: "bottom-start" as const,
      expected: { side: "bottom", left: 100, top: 346, maxHeight: 446 },
    },
    {
      name: "kept 8 px from the right edge",
      anchor: { left: 900, top: 100, right: 990, bottom: 140 },
      size: { width: 260, height: 100 },
      placement: "bottom-start" as const,
      expected: { side: "bottom", left: 732, top: 146 },
    },
    {
      name: "end placement aligns right edges",
      anchor: { left: 400, top: 100, right: 500, bottom: 140 },
      size: { width: 260, height: 100 },
      placement: "bottom-end" as const,
      expected: { side: "bottom", left: 240, top: 146 },
    },
  ];
  for (const row of rows) {
    it(row.name, () => {
      expect(placeMenu(row.anchor, row.size, view, row.placement)).toMatchObject(row.expected);
    });
  }
});

describe("avatar initials", () => {
  const rows = [
    { name: "Анна Петрова Иванова", expected: "АП" },
    { name: "", expected: "?" },
    { name: "   ", expected: "?" },
    { name: "иван", expected: "И" },
    { name: "élan vital", expected: "ÉV" },
  ];
  for (const row of rows) {
    it(JSON.stringify(row.name), () => expect(initials(row.name)).toBe(row.expected));
  }
});
