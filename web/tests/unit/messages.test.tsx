import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import type { Attachment, LiveRun, LocalMessage } from "../../src/chat/types";
import type { Price } from "../../src/models/catalogue";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(async () => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  const { getToasts, dismissToast } = await import("../../src/ui/toast");
  for (const t of getToasts()) dismissToast(t.id);
});

async function setup() {
  const f = await fresh();
  const view = await import("../../src/messages/view_message");
  const { AssistantMessage } = await import("../../src/messages/assistant_message");
  const { UserMessage } = await import("../../src/messages/user_message");
  const toasts = await import("../../src/ui/toast");
  const host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
  const render = (el: ReactElement) =>
    act(async () => root!.render(createElement(QueryClientProvider, { client: f.query.queryClient }, el)));
  const toastTexts = () => toasts.getToasts().map((t) => `${t.kind}: ${t.text}`);
  return { ...f, view, AssistantMessage, UserMessage, host, render, toastTexts };
}

type Setup = Awaited<ReturnType<typeof setup>>;

const stored = (patch: Partial<LocalMessage>): LocalMessage => ({
  id: "m2",
  role: "assistant",
  content: "Ответ",
  model: "glm-5.3",
  status: "done",
  createdAt: 1_780_300_000,
  ...patch,
});

const attachment = (name: string, mime = "", size = 1000): Attachment => ({ path: `/home/user/.kavra/attachments/${name}`, name, mime, size });

async function answer(t: Setup, patch: Partial<LocalMessage>, props: Record<string, unknown> = {}) {
  const message = t.view.viewMessage(stored(patch), "c1", 1);
  await t.render(createElement(t.AssistantMessage, { message, label: "GLM 5.3", last: true, ...props }));
  return t.host.querySelector<HTMLElement>(".assistant-message")!;
}

const click = (el: Element | null) => act(async () => (el as HTMLElement).click());
const button = (t: Setup, name: string) =>
  [...t.host.querySelectorAll("button")].find((b) => b.textContent?.trim() === name || b.getAttribute("aria-label") === name) ?? null;

describe("view messages", () => {
  it("classifies attachments by type or extension and keeps the sources first with their hosts", async () => {
    const t = await setup();
    const m = t.view.viewMessage(
      stored({
        attachments: [attachment("a.HEIC"), attachment("clip", "video/mp4"), attachment("song.mp3", "audio/mpeg"), attachment("x.MKV")],
        sources: [{ url: "https://www.example.com/a", title: "Пример" }, { url: "не адрес" }, { title: "без адреса" }, 7],
      }),
      "c1",
      3,
    );
    expect(m.parts.map((p) => p.type)).toEqual(["sources", "image", "video", "file", "video"]);
    expect(m.parts[0]).toEqual({
      type: "sources",
      data: [
        { url: "https://www.example.com/a", title: "Пример", host: "example.com" },
        { url: "не адрес", title: undefined, host: "не адрес" },
      ],
    });
    expect(m.parts[1]).toMatchObject({ url: `${location.origin}/asset/${encodeURIComponent("/home/user/.kavra/attachments/a.HEIC")}` });
    expect(m).toMatchObject({ conversation_id: "c1", seq: 3, kind: "chat", created_at: 1_780_300_000 });
  });

  it("usage, sources and attachments of the wrong shape draw nothing extra", async () => {
    const t = await setup();
    const box = await answer(t, {
      usage: "много",
      sources: { url: "https://example.com" },
      attachments: "нет" as unknown as Attachment[],
      blocks: "нет" as unknown as [],
    });
    expect(box.querySelector(".sources-panel, .media-tile, [data-testid=file-card]")).toBeNull();
    expect(box.querySelector(".model-label")?.textContent).toBe("GLM 5.3");
    expect(box.querySelector(".model-label")?.getAttribute("title")).toBeNull();
    expect(box.textContent).toContain("Ответ");
  });

  it("a live agent run gives the joined text, thinking and the vision note until its first block", async () => {
    const t = await setup();
    const run = (blocks: LiveRun["blocks"]): LiveRun => ({ chatId: "c1", msgId: "m2", model: "", blocks, asks: [], outputs: {}, running: null, input: 0, output: 0 });
    expect(t.view.agentLiveState(run([]), "заметка")).toMatchObject({ content: "", reasoning: "", status: "заметка" });
    const blocks = [
      { type: "thinking", thinking: "думаю" },
      { type: "text", text: "раз" },
      { type: "text", text: "  " },
      { type: "tool_use", id: "t1", name: "Read", input: {} },
      { type: "text", text: "два" },
    ];
    expect(t.view.agentLiveState(run(blocks), "заметка")).toMatchObject({ content: "раз\n\nдва", reasoning: "думаю", status: "" });
  });

  it("a run that asks before its first block shows the card, not the placeholder", async () => {
    const t = await setup();
    const run: LiveRun = {
      chatId: "c1",
      msgId: "m2",
      model: "",
      blocks: [],
      asks: [{ id: "q1", tool: "Bash", input: { command: "ls" } }],
      outputs: {},
      running: null,
      input: 0,
      output: 0,
    };
    const box = await answer(t, { status: "streaming", content: "" }, { live: t.view.agentLiveState(run) });
    expect(box.querySelector("[data-ask-card]")).not.toBeNull();
    expect(box.querySelector("[data-testid=answer-placeholder]")).toBeNull();
  });

  it("the vision note names one picture, cut after 59 characters, or counts several", async () => {
    const t = await setup();
    const service = { source: "kavra", vision: false };
    const question = (names: string[]) => t.view.viewMessage({ ...stored({ role: "user" }), attachments: names.map((n) => attachment(n)) }, "c1", 0);
    const long = "к".repeat(57) + ".png"; // 61 characters
    expect(t.view.visionNote(service, question([long]))).toBe(`Смотрю на картинку «${long.slice(0, 59)}…» — эта модель не видит изображения…`);
    expect(t.view.visionNote(service, question(["a.png", "b.jpg", "c.webp", "d.txt"]))).toBe(
      "Смотрю на картинки (3) — эта модель не видит изображения…",
    );
    expect(t.view.visionNote({ source: "kavra", vision: true }, question(["a.png"]))).toBe("");
    expect(t.view.visionNote({ source: "p-local", vision: false }, question(["a.png"]))).toBe("");
    expect(t.view.visionNote(service, question(["d.txt"]))).toBe("");
  });
});

describe("cost label", () => {
  const tokens = (p: Partial<Price>): Price => ({ unit: "tokens", ...p });

  it("ends with the reported sum, the plan's cover or the estimate", async () => {
    const rows: { name: string; patch: Partial<LocalMessage>; price?: Price; plan?: unknown; label: string }[] = [
      { name: "estimate below a kopeck", patch: { usage: { input: 2000, output: 1000 } }, price: tokens({ in: 1, out: 2 }), label: "GLM 5.3 · < 0,01 ₽" },
      { name: "reported fractional sum", patch: { usage: { cost: 12.5 } }, label: "GLM 5.3 · 12,50 ₽" },
      { name: "reported whole sum", patch: { usage: { input: 10, output: 10, cost: 3 } }, price: tokens({ in: 1, out: 1 }), label: "GLM 5.3 · 3 ₽" },
      {
        name: "covered by the plan",
        patch: { usage: { input: 2000, output: 1000 } },
        price: tokens({ in: 1, out: 2 }),
        plan: { models: ["glm-5.3"] },
        label: "GLM 5.3 · по подписке",
      },
      { name: "a plan but no price", patch: { usage: { input: 2000, output: 1000 } }, plan: { models: ["glm-5.3"] }, label: "GLM 5.3" },
      { name: "estimate", patch: { usage: { input: 12_300, output: 500 } }, price: tokens({ in: 30, out: 120 }), label: "GLM 5.3 · ≈ 0,43 ₽" },
    ];
    for (const row of rows) {
      const t = await setup();
      if (row.plan) t.query.queryClient.setQueryData(t.query.queryKeys.meCode, row.plan);
      const box = await answer(t, row.patch, { price: row.price });
      expect(box.querySelector(".model-label")?.textContent, row.name).toBe(row.label);
    }
  });

  it("the tooltip gives the tokens in thousands and how the estimate was made", async () => {
    const t = await setup();
    const box = await answer(t, { usage: { input: 12_300, output: 500 } }, { price: tokens({ in: 30, out: 120 }) });
    expect(box.querySelector(".model-label")?.getAttribute("title")).toBe(
      "Токены: вход 12,3 тыс. · выход 0,5 тыс.\nПримерно 0,43 ₽ по цене модели — точная сумма в «Расходе»",
    );
  });

  it("estimates by the tier of the input and the reasoning price", async () => {
    const { estimateCost } = await import("../../src/messages/cost");
    const tiered = tokens({ in: 1, out: 1, out_think: 9, tiers: [{ upto: 128_000, in: 30, out: 120 }, { in: 60, out: 240 }] });
    const thinking = tokens({ in: 10, out: 20, out_think: 50 });
    const usage = (input: number, output: number) => ({ input_tokens: input, output_tokens: output });
    const rows: [string, Price | null, ReturnType<typeof usage> | null, string, boolean, number | null][] = [
      ["first tier", tiered, usage(100_000, 1000), "", false, (100_000 * 30 + 1000 * 120) / 1e6],
      ["past the last tier", tiered, usage(200_000, 1000), "", false, (200_000 * 60 + 1000 * 240) / 1e6],
      ["reasoning price with the switch", thinking, usage(1000, 1000), "шаги", true, (1000 * 10 + 1000 * 50) / 1e6],
      ["no switch", thinking, usage(1000, 1000), "шаги", false, (1000 * 10 + 1000 * 20) / 1e6],
      ["blank reasoning", thinking, usage(1000, 1000), "  ", true, (1000 * 10 + 1000 * 20) / 1e6],
      ["not per token", { unit: "image", per_unit: 4 }, usage(1000, 1000), "", false, null],
      ["no tokens counted", thinking, usage(0, 0), "", false, null],
      ["no usage", thinking, null, "", false, null],
    ];
    for (const [name, price, u, reasoning, toggle, expected] of rows) {
      const got = estimateCost(price, u, reasoning, toggle);
      if (expected === null) expect(got, name).toBeNull();
      else expect(got, name).toBeCloseTo(expected, 9);
    }
  });
});

describe("assistant message", () => {
  it("a stored streaming answer without a live run is drawn stopped", async () => {
    const t = await setup();
    const box = await answer(t, { status: "streaming", content: "Начало" });
    expect(box.dataset.status).toBe("stopped");
    expect(box.textContent).toContain("Остановлено");
    expect(box.classList.contains("streaming")).toBe(false);
  });

  it("an answer with steps shows neither its sources panel nor its reasoning toggle", async () => {
    const t = await setup();
    const box = await answer(t, {
      blocks: [{ type: "text", text: "Сделал **всё**" }],
      sources: [{ url: "https://example.com" }],
      reasoning: "ход мысли",
    });
    expect(box.querySelector(".sources-panel, .reasoning-toggle")).toBeNull();
    expect(box.querySelector(".agent-steps strong")?.textContent).toBe("всё");
  });

  it("without steps the sources open to cards and the reasoning to plain text", async () => {
    const t = await setup();
    t.mock.setScenario({ open_external: { value: null } });
    const box = await answer(t, { sources: [{ url: "https://www.example.com/p", title: "Пример" }], reasoning: "строка 1\nстрока 2" });
    await click(button(t, "Источники · 1"));
    const card = box.querySelector<HTMLElement>(".source-card")!;
    expect(card.title).toBe("https://www.example.com/p");
    expect(card.textContent).toBe("1Примерexample.com");
    await click(card);
    expect(t.mock.calls).toEqual([{ cmd: "open_external", args: { url: "https://www.example.com/p" } }]);
    await click(button(t, "Рассуждения"));
    expect(box.querySelector(".reasoning-toggle div")?.textContent).toBe("строка 1\nстрока 2");
  });

  it("while streaming without text it shows the live status and the stop button of a generation", async () => {
    const t = await setup();
    const onStop = vi.fn();
    const box = await answer(t, { status: "streaming", content: "" }, { live: { status: "Рисую картинку…" }, onStop });
    expect(box.querySelector("[data-testid=answer-placeholder]")?.textContent).toContain("Рисую картинку…");
    expect(box.querySelector(".action-row")).toBeNull();
    const stop = box.querySelector<HTMLButtonElement>("button[title='Остановить']")!;
    expect(stop.textContent).toBe(" Остановить");
    await click(stop);
    expect(onStop).toHaveBeenCalledTimes(1);
    await answer(t, { status: "streaming", content: "" }, { live: { agent: undefined, status: "" } });
    expect(t.host.textContent).toContain("Думаю…");
  });

  it("the end of the stream keeps the drawn text instead of drawing it anew", async () => {
    const t = await setup();
    const text = "Начало ответа.\n\n$$\nx^2\n$$\n\nКонец.";
    const box = await answer(t, { status: "streaming", content: "" }, { live: { content: text, status: "" } });
    const paragraph = box.querySelector(".prose-chat p");
    const formula = box.querySelector(".katex");
    expect(formula).not.toBeNull();
    await answer(t, { status: "done", content: text });
    expect(box.dataset.status).toBe("done");
    expect(box.querySelector(".prose-chat p")).toBe(paragraph);
    expect(box.querySelector(".katex")).toBe(formula);
  });

  it("an error offers to continue and to retry only on the last answer", async () => {
    const t = await setup();
    const props = { onResume: vi.fn(), onRetry: vi.fn() };
    let box = await answer(t, { status: "error", error: "", blocks: [{ type: "text", text: "шаг" }] }, props);
    expect(box.querySelector(".error-panel")?.textContent).toBe("Ответ не полученПродолжитьЕщё раз");
    box = await answer(t, { status: "error", error: "сеть пропала" }, { ...props, last: false });
    expect(box.querySelector(".error-panel")?.textContent).toBe("сеть пропала");
  });

  it("two pictures form a two-column grid; one video alone is at most 380 px high", async () => {
    const t = await setup();
    let box = await answer(t, { attachments: [attachment("a.png", "image/png"), attachment("b.png", "image/png"), attachment("c.txt")] });
    const grid = box.querySelector<HTMLElement>("[data-layout=grid]")!;
    expect(grid.classList.contains("grid-cols-2")).toBe(true);
    expect(grid.style.maxWidth).toBe("640px");
    expect(grid.querySelectorAll("img").length).toBe(2);
    expect(box.querySelectorAll("[data-testid=file-card]").length).toBe(1);
    box = await answer(t, { attachments: [attachment("v.mp4", "video/mp4")] });
    const video = box.querySelector("video")!;
    expect(video.style.maxHeight).toBe("380px");
    expect(video.controls).toBe(true);
    expect(video.getAttribute("preload")).toBe("metadata");
    box = await answer(t, { attachments: [attachment("a.png", "image/png")] });
    expect(box.querySelector<HTMLElement>("img")!.style.maxHeight).toBe("420px");
    expect(box.querySelector("img")!.title).toBe("Двойной щелчок — открыть");
  });
});

describe("file card", () => {
  it("reads «вложение» without a size and turns failed commands into error toasts", async () => {
    const t = await setup();
    t.mock.setScenario({ fs_open: { error: "нет такого файла" }, fs_reveal: { error: "папки нет" } });
    const box = await answer(t, { attachments: [attachment("отчёт.pdf", "application/pdf", 0)] });
    const card = box.querySelector("[data-testid=file-card]")!;
    expect(card.textContent).toContain("вложение");
    await click(button(t, "Открыть"));
    await click(card.querySelector("button[aria-label='Показать в папке']"));
    expect(t.mock.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["fs_open", { path: "/home/user/.kavra/attachments/отчёт.pdf" }],
      ["fs_reveal", { path: "/home/user/.kavra/attachments/отчёт.pdf" }],
    ]);
    expect(t.toastTexts()).toEqual(["error: Не удалось открыть: нет такого файла", "error: Не удалось показать: папки нет"]);
  });
});

describe("user message", () => {
  async function question(t: Setup, props: Record<string, unknown>) {
    const message = t.view.viewMessage(
      stored({ id: "m1", role: "user", content: "Исправь тесты", attachments: [attachment("s.png", "image/png"), attachment("a.txt", "text/plain", 2048)] }),
      "c1",
      0,
    );
    await t.render(createElement(t.UserMessage, { message, ...props }));
  }

  it("shows a thumbnail, a file card and the plain bubble", async () => {
    const t = await setup();
    await question(t, {});
    const thumb = t.host.querySelector("img")!;
    expect(thumb.title).toBe("s.png — двойной щелчок, чтобы открыть");
    expect(t.host.querySelector("[data-testid=file-card]")?.textContent).toContain("2 КБ");
    expect(t.host.querySelector(".user-bubble")?.textContent).toBe("Исправь тесты");
    expect(button(t, "Изменить и спросить заново")).toBeNull();
  });

  it("edit mode offers to revert the agent's later files, unticked, and sends the trimmed text", async () => {
    const t = await setup();
    const onEdit = vi.fn(async () => {});
    await question(t, { onEdit, filesAfter: 2 });
    await click(button(t, "Изменить и спросить заново"));
    const box = t.host.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    expect(box.parentElement?.textContent).toBe("Вернуть и файлы, которые агент изменил после этого вопроса (2)");
    expect(box.checked).toBe(false);
    expect(t.host.textContent).toContain("Ответы после этого вопроса уйдут из чата.");
    await click(box);
    await click(button(t, "Отправить заново"));
    expect(onEdit).toHaveBeenCalledWith("Исправь тесты", true);
    expect(t.host.querySelector("textarea")).toBeNull();
    expect(t.host.querySelector(".user-bubble")).not.toBeNull();
  });

  it("a failed resend stays in edit mode with an error toast", async () => {
    const t = await setup();
    const onEdit = vi.fn(async () => {
      throw new Error("чат занят");
    });
    await question(t, { onEdit });
    await click(button(t, "Изменить и спросить заново"));
    expect(t.host.querySelector("input[type=checkbox]")).toBeNull();
    await click(button(t, "Отправить заново"));
    expect(t.host.querySelector("textarea")).not.toBeNull();
    expect(t.toastTexts()).toEqual(["error: чат занят"]);
    expect(button(t, "Отправить заново")?.disabled).toBe(false);
  });
});

describe("mock file commands", () => {
  it("reads pictures as image data, resolves chat links and fails under /missing/", async () => {
    const f = await fresh();
    const { namedScenarios } = await import("../../src/bridge/mock/scenarios");
    f.mock.setScenario(namedScenarios(["files"]));
    const call = (cmd: string, args: Record<string, unknown>) => f.invoke.invoke(cmd, args);
    expect(await call("fs_read", { path: "/tmp/shot.png" })).toMatchObject({ path: "/tmp/shot.png", image: expect.stringMatching(/^data:image\/png;base64,/) });
    expect(await call("open_link", { href: "src/main.rs#L12", cwd: "/home/user/app/" })).toEqual({ action: "pane", path: "/home/user/app/src/main.rs", line: 12 });
    expect(await call("open_link", { href: "%D1%81%D0%B1%D0%BE%D1%80%D0%BA%D0%B0.sh", cwd: "/p" })).toEqual({ action: "revealed", path: "/p/сборка.sh", line: null });
    expect(await call("open_link", { href: "file:///home/user/a.png", cwd: null })).toEqual({ action: "opened", path: "/home/user/a.png", line: null });
    await expect(call("fs_open", { path: "/missing/a.txt" })).rejects.toBe("файл не найден");
    await expect(call("fs_reveal", { path: "/missing/a.txt" })).rejects.toBe("файл не найден");
    expect(f.mock.calls.map((c) => c.cmd)).toEqual(["fs_read", "open_link", "open_link", "open_link", "fs_open", "fs_reveal"]);
    expect(f.mock.convertFileSrc("/a b/c.png")).toBe(`${location.origin}/asset/%2Fa%20b%2Fc.png`);
  });
});
