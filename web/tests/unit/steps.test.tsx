import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { STEP_FIXTURES as F } from "../fixtures/messages/steps";
import { liveRun, text, thinking } from "../fixtures/messages/build";
import { buttonByText, click, details, settle, setup, titles, unmountAll } from "../fixtures/messages/mount";
import { reasoningTail } from "../../src/steps/reasoning";
import { shortNameOf } from "../../src/steps/model";
import { result, use } from "../fixtures/messages/build";

afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.setSystemTime(new Date(2026, 5, 1, 12, 0, 0));
  localStorage.clear();
});

const body = () => document.body.textContent ?? "";

describe("step groups", () => {
  it.each([
    { name: "three reads", fx: F.threeReads, title: "Изучил", detail: "3 файла" },
    { name: "a read and two searches", fx: F.readGrepGlob, title: "Изучил", detail: "1 файл, 2 поиска" },
    { name: "two finished commands", fx: F.twoCommands, title: "Выполнил 2 команды", detail: undefined },
  ])("$name collect into one row", async ({ fx, title, detail }) => {
    const t = await setup();
    await t.showSteps(fx);
    expect(document.querySelectorAll("[data-testid=step-group]")).toHaveLength(1);
    expect(titles()).toEqual([title]);
    expect(details()[0]).toBe(detail);
    await click(document.querySelector("[data-testid=step-group] > button"));
    expect(titles()).toHaveLength(fx.blocks.length / 2 + 1);
  });

  it.each([
    { name: "a failed read splits the reads", fx: F.failedReadBetween, want: ["Прочитан a.rs", "Не прочитан missing.rs", "Прочитан c.rs"], failed: [1] },
    { name: "a refused command is never grouped", fx: F.refusedCommand, want: ["Команда", "Команда отклонена", "Команда"], failed: [] },
  ])("$name", async ({ fx, want, failed }) => {
    const t = await setup();
    await t.showSteps(fx);
    expect(document.querySelector("[data-testid=step-group]")).toBeNull();
    expect(titles()).toEqual(want);
    const marked = [...document.querySelectorAll("[data-testid=step]")].flatMap((e, i) => (e.hasAttribute("data-failed") ? [i] : []));
    expect(marked).toEqual(failed);
  });

  it("grouping switched off draws every card", async () => {
    const t = await setup();
    t.settings.patchSettings({ groupExplore: false });
    await t.showSteps(F.threeReads);
    expect(titles()).toEqual(["Прочитан a.rs", "Прочитан b.rs", "Прочитан c.rs"]);
  });
});

describe("command cards", () => {
  it.each([
    { name: "a pipe", fx: F.pipeRunning, want: "Команда работает 3 с, вывода пока нет — у команд через «|» он обычно появляется только в конце." },
    { name: "an or-list", fx: F.orListRunning, want: "Команда работает 3 с, вывода пока нет." },
  ])("a running command with $name and no output says so, with the seconds ticking", async ({ fx, want }) => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: new Date(2026, 5, 1, 12) });
    const t = await setup();
    await t.showSteps(fx);
    expect(titles()).toEqual(["Выполняю команду"]);
    await act(async () => vi.advanceTimersByTime(3000));
    expect(details()).toEqual(["3 с"]);
    expect(body()).toContain(want);
  });

  it.each([
    { name: "exit code 2", fx: F.exitCode, want: ["Сборка — код 2"], detail: ["1,2 с"] },
    { name: "durations of 1,234 and 99 ms", fx: F.durations, want: ["Сборка", "Проверка"], detail: ["1,2 с"] },
  ])("$name", async ({ fx, want, detail }) => {
    const t = await setup();
    await t.showSteps(fx);
    expect(titles()).toEqual(want);
    expect(details()).toEqual(detail);
  });

  it("a queued read waits behind the running call by its short name", async () => {
    const t = await setup();
    await t.showSteps(F.queuedRead);
    expect(titles()).toEqual(["Тесты", "Читаю a.rs"]);
    expect(document.querySelector(".step-queued")?.textContent).toBe("в очереди — после «Тесты»");
    // The running command is open with its live output.
    expect(document.querySelector("[data-testid=output-box]")?.textContent).toBe("PASS");
    expect(shortNameOf(use("x", "Bash", { description: "д".repeat(48) }))).toBe("д".repeat(48));
    expect(shortNameOf(use("x", "Bash", { description: "д".repeat(49) }))).toBe("д".repeat(47) + "…");
    expect(shortNameOf(use("x", "Agent", {}))).toBe("субагента");
  });
});

describe("file changes and other cards", () => {
  it("a failed edit made good by a later one reads as a correction, not a failure", async () => {
    const t = await setup();
    await t.showSteps(F.correctedEdit);
    expect(titles()).toEqual(["Уточнил правку в x.rs", "Изменён x.rs"]);
    expect(document.querySelector("[data-failed]")).toBeNull();
    expect(details()).toEqual(["+1 −1"]);
  });

  it("computer actions are written as a person would", async () => {
    const t = await setup();
    await t.showSteps(F.computerActions);
    expect(titles()).toEqual(["Нажал Ctrl+Shift+S, Enter", "Нажал в точке 10, 21 с Shift", "Прокрутил вниз"]);
  });

  it("a sub-agent shows its steps without their texts, and its result", async () => {
    const t = await setup();
    await t.showSteps(F.subAgent);
    expect(titles()).toEqual(["Исследование: найти тесты"]);
    expect(details()).toEqual(["2 шага"]);
    await click(document.querySelector("[data-testid=step] > button"));
    expect(body()).toContain("Модель субагента: qwen3.8-max");
    expect(titles()).toContain("Прочитан t.rs");
    expect(body()).not.toContain("нашёл");
    // The result is model text, drawn as Markdown.
    expect(body()).toContain("Тесты в tests/");
    expect([...document.querySelectorAll("strong")].map((e) => e.textContent)).toContain("tests/");
  });

  it("the to-do card is open with its count", async () => {
    const t = await setup();
    await t.showSteps(F.todos);
    expect(titles()).toEqual(["Список задач"]);
    expect(details()).toEqual(["1 из 3"]);
    expect(document.querySelectorAll("[data-testid=todo-list] li")).toHaveLength(3);
  });

  it("a read result shows its numbered lines, highlighted", async () => {
    const t = await setup();
    await t.showSteps({ ...F.failedReadBetween, blocks: F.failedReadBetween.blocks.slice(0, 2) });
    expect(details()).toEqual(["3 строки"]);
    await click(document.querySelector("[data-testid=step] > button"));
    const preview = document.querySelector("[data-testid=read-preview]")!;
    expect(preview.textContent).toContain('println!("hi");');
    expect(preview.querySelector(".hljs-keyword")?.textContent).toBe("fn");
  });

  it("a screenshot is read once while cards show it, and read again once none does", async () => {
    const t = await setup({ fs_read: { value: { path: "/tmp/shot.png", size: 3, image: "data:image/png;base64,AAA" } } });
    const shot = (id: string) => [use(id, "Computer", { action: "screenshot" }), result(id, "", {}, { image: { path: "/tmp/shot.png" } })];
    const fx = { title: "", blocks: [...shot("s1"), text("и ещё"), ...shot("s2")] };
    const first = await t.showSteps(fx);
    for (const row of document.querySelectorAll("[data-testid=step] > button")) await click(row);
    await settle();
    expect(document.querySelectorAll("img[alt='Снимок экрана']")).toHaveLength(2);
    expect(t.mock.calls.filter((c) => c.cmd === "fs_read")).toHaveLength(1);
    await first.rerender(createElement("div"));
    await t.showSteps(fx);
    for (const row of document.querySelectorAll("[data-testid=step] > button")) await click(row);
    await settle();
    expect(t.mock.calls.filter((c) => c.cmd === "fs_read")).toHaveLength(2);
  });

  it("a screenshot that cannot be read says so", async () => {
    const t = await setup({ fs_read: { error: "файл не найден" } });
    await t.showSteps({ title: "", blocks: [use("s1", "Computer", { action: "screenshot" }), result("s1", "", {}, { image: { path: "/tmp/gone.png" } })] });
    await click(document.querySelector("[data-testid=step] > button"));
    await settle();
    expect(body()).toContain("Снимок не открылся");
  });

  it("only web addresses become links: a javascript: address from a page stays text", async () => {
    const t = await setup();
    const search = { type: "server_tool_use", id: "s1", name: "web_search", input: { query: "погода" } };
    const found = {
      type: "web_search_tool_result",
      tool_use_id: "s1",
      content: [
        { url: "https://example.com/a", title: "Пример" },
        { url: "javascript:alert(1)", title: "Ловушка" },
        { title: "без адреса" },
      ],
    };
    const fetchUse = use("f1", "WebFetch", { url: "javascript:alert(2)" });
    await t.showSteps({ title: "", blocks: [search, found, fetchUse, result("f1", "текст", { chars: 5 })] });
    expect(titles()).toEqual(["Искал «погода»", "Прочитал javascript:alert(2)"]);
    expect(details()).toEqual(["2 страницы", "5 знаков"]);
    for (const row of document.querySelectorAll("[data-testid=step] > button")) await click(row);
    expect([...document.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(["https://example.com/a"]);
    expect(body()).toContain("Ловушка");
  });

  it("malformed blocks draw the generic card or nothing, and never throw", async () => {
    const t = await setup();
    await t.showSteps(F.badInput);
    expect(titles()).toEqual(["Прочитан ", "Команда", "Frobnicate"]);
    expect(body()).not.toContain("потерянный результат");
  });
});

describe("reasoning", () => {
  it.each([
    { name: "only the first of three sections", fx: F.threeThoughts, streaming: false, want: 1 },
    { name: "the first one and one holding a note", fx: F.thoughtWithNote, streaming: false, want: 2 },
    { name: "the first one and the active one", fx: F.threeThoughts, streaming: true, want: 2 },
  ])("with showReasoning off, $name is drawn", async ({ fx, streaming, want }) => {
    const t = await setup();
    t.settings.patchSettings({ showReasoning: false });
    await t.showSteps({ ...fx, streaming });
    expect(document.querySelectorAll("[data-testid=reasoning]")).toHaveLength(want);
  });

  it("a note during reasoning joins the section with the thinking after it", async () => {
    const t = await setup();
    await t.showSteps(F.thoughtWithNote);
    const sections = document.querySelectorAll("[data-testid=reasoning]");
    expect(sections).toHaveLength(2);
    await click(sections[1].querySelector("button"));
    expect(sections[1].textContent).toContain("Вы дописали: учти тесты");
    expect(sections[1].textContent).toContain("Учитываю тесты");
    expect(document.querySelectorAll("[data-testid=note]")).toHaveLength(0);
  });

  it("the active tail keeps 2,400 characters and drops a stranded low surrogate", () => {
    const emoji = "😀";
    const parts = [
      { kind: "text" as const, text: "a".repeat(1000) },
      { kind: "note" as const, text: "n".repeat(300) },
      { kind: "text" as const, text: emoji + "b".repeat(1999) },
    ];
    // Whole parts from the end while they fit; the first keeps its last 99 characters after "…".
    expect(reasoningTail(parts).map((p) => p.text.length)).toEqual([100, 300, 2001]);
    expect(reasoningTail(parts)[0].text).toBe("…" + "a".repeat(99));
    // A note that does not fit ends the tail.
    expect(reasoningTail([{ kind: "note", text: "n".repeat(500) }, parts[2]]).map((p) => p.kind)).toEqual(["text"]);
    const cut = reasoningTail([{ kind: "text", text: emoji + "c".repeat(2399) }]);
    expect(cut[0].text).toBe("…" + "c".repeat(2399));
  });
});

describe("the end of a streaming answer", () => {
  it.each([
    { name: "after a result with nothing running", live: liveRun(), streaming: true, want: true },
    { name: "not while a call runs", live: liveRun({ running: "b9" }), streaming: true, want: false },
    { name: "not while an ask waits", live: liveRun({ asks: [{ id: "z", tool: "Read" }] }), streaming: true, want: false },
    { name: "not once finished", live: undefined, streaming: false, want: false },
  ])("«Продолжаю…» shows $name", async ({ live, streaming, want }) => {
    const t = await setup();
    await t.showSteps({ ...F.continuing, live, streaming });
    expect(document.querySelector("[data-testid=continuing]") !== null).toBe(want);
    if (want) expect(document.querySelector("[data-testid=continuing]")?.textContent).toBe("Продолжаю…");
  });

  it("the last text of a streaming answer stays drawn", async () => {
    const t = await setup();
    await t.showSteps({ title: "", blocks: [thinking("x"), text("Пишу ответ")], streaming: true, live: liveRun() });
    expect(body()).toContain("Пишу ответ");
  });
});

describe("change summary", () => {
  const summary = async (fx: { blocks: never[] | unknown[] }, msgId?: string) => {
    const t = await setup();
    const onShow = vi.fn();
    await t.mount(createElement(t.steps.ChangeSummary, { blocks: fx.blocks as never, onShow, msgId } as never));
    return { ...t, onShow };
  };

  it("offers no undo when a change cannot be taken back", async () => {
    await summary(F.twoEditsOneUndo, "m1");
    expect(document.querySelector("[data-testid=change-summary]")?.textContent).toContain("Изменено 2 файла +2 −2");
    expect(buttonByText("Отменить")).toBeUndefined();
  });

  it("draws nothing for an answer that changed no file", async () => {
    await summary(F.twoCommands, "m1");
    expect(document.querySelector("[data-testid=change-summary]")).toBeNull();
  });

  it("an undo asks first, sends both steps, marks the answer and keeps the last 200 marks before it", async () => {
    localStorage.setItem("kavra-undone", JSON.stringify(Array.from({ length: 250 }, (_, i) => `old${i}`)));
    const t = await summary(F.twoEdits, "m-new");
    await click(buttonByText("Отменить"));
    expect(document.querySelector("[role=dialog]")?.textContent).toContain("Вернуть 2 файла как было до этого ответа?");
    expect(t.hooks.replies.undos()).toEqual([]);
    await click(buttonByText("Да, вернуть"));
    await settle();
    expect(t.hooks.replies.undos()).toEqual([
      {
        steps: [
          { path: "/p/a.rs", before: "a\n", afterHash: "h-e1" },
          { path: "/p/b.rs", before: "a\n", afterHash: "h-e2" },
        ],
      },
    ]);
    expect(document.querySelector("[data-testid=change-summary]")?.textContent).toContain("Изменения отменены");
    expect(buttonByText("Отменить")).toBeUndefined();
    expect(t.toast.getToasts().map((x) => x.text)).toContain("Отменено: 2 файла");
    const stored = JSON.parse(localStorage.getItem("kavra-undone")!);
    expect(stored).toHaveLength(201);
    expect(stored.at(-1)).toBe("m-new");
    expect(stored[0]).toBe("old50");
  });

  it("a failed undo leaves the summary as it was and shows the error", async () => {
    const t = await summary(F.twoEdits, "m1");
    t.hooks.replies.failUndo("После агента эти файлы изменились или пропали — ничего не отменено: /p/a.rs");
    await click(buttonByText("Отменить"));
    await click(buttonByText("Да, вернуть"));
    await settle();
    expect(t.toast.getToasts()).toContainEqual(expect.objectContaining({ kind: "error", text: expect.stringContaining("ничего не отменено") }));
    expect(document.querySelector("[data-testid=change-summary]")?.textContent).toContain("Изменено 2 файла");
    expect(buttonByText("Отменить")?.disabled).toBe(false);
    expect(localStorage.getItem("kavra-undone")).toBeNull();
  });

  it("a stored mark survives a new page", async () => {
    localStorage.setItem("kavra-undone", JSON.stringify(["m1"]));
    const t = await summary(F.twoEdits, "m1");
    expect(document.querySelector("[data-testid=change-summary]")?.textContent).toContain("Изменения отменены");
    await click(document.querySelector("[title='Показать изменения']"));
    expect(t.onShow).toHaveBeenCalledTimes(1);
  });
});
