import { afterEach, describe, expect, it } from "vitest";
import { createElement } from "react";
import * as A from "../fixtures/messages/asks";
import { ask, liveRun, type MessageFixture } from "../fixtures/messages/build";
import { buttonByText, click, press, settle, setup, typeInto, unmountAll } from "../fixtures/messages/mount";
import { describeRule, hostOf, writeKeys } from "../../src/steps/words";
import type { AskRequest } from "../../src/chat/types";

afterEach(unmountAll);

const cards = () => [...document.querySelectorAll<HTMLElement>("[data-ask-card]")];
const cardTitle = (card: Element) => card.firstElementChild?.textContent;
const asking = (...asks: AskRequest[]): MessageFixture => ({ title: "", streaming: true, blocks: [], live: liveRun({ asks }) });

async function showAsks(...asks: AskRequest[]) {
  const t = await setup();
  await t.showSteps(asking(...asks));
  return t;
}

const field = (placeholder: string) => document.querySelector<HTMLInputElement>(`input[placeholder="${placeholder}"]`)!;

describe("consent card", () => {
  it("a read outside the project without a reason has no always button, so its deny key is 2", async () => {
    const t = await showAsks(A.readOutside);
    expect(cardTitle(cards()[0])).toBe("Прочитать вне папки проекта?");
    expect([...cards()[0].querySelectorAll("button")].map((b) => b.textContent)).toEqual(["1Разрешить", "2Отклонить"]);
    await press("2");
    expect(field("Что сделать иначе? (необязательно)")).not.toBeNull();
    expect(t.hooks.replies.replies()).toEqual([]);
  });

  it.each([
    { rule: "Bash(npm:*)", want: "команды «npm…»" },
    { rule: "Bash(rm -rf build)", want: "эту команду" },
    { rule: "Guard(сеть|удаление|секреты)", want: "сеть, удаление и секреты" },
    { rule: "Guard(сеть)", want: "сеть" },
    { rule: "WebFetch(docs.rs)", want: "страницы docs.rs" },
    { rule: "Browser(eval)", want: "скрипты на страницах браузера" },
    { rule: "Browser(example.com)", want: "example.com в браузере" },
    { rule: "Read", want: "чтение вне папки проекта" },
    { rule: "Something(else)", want: "Something(else)" },
  ])("the rule $rule is described as «$want»", ({ rule, want }) => {
    expect(describeRule(rule)).toBe(want);
  });

  it("the always button reads the rule in words, with the raw rule as its tooltip", async () => {
    await showAsks(A.npmCommand, A.guardCommand);
    const always = buttonByText("Разрешать команды «npm…» в этом чате");
    expect(always?.title).toBe("Bash(npm:*)");
    expect(buttonByText("Разрешать сеть, удаление и секреты в этом чате")).toBeDefined();
    expect(cards()[0].textContent).toContain("в папке /home/user/p");
    expect(cards()[1].textContent).toContain("Почему спрашиваю: сеть и удаление");
  });

  it("an MCP call and a computer action have their own titles", async () => {
    await showAsks(
      ask("m", "mcp__files__list", { mcp: { server: "files", tool: "list" }, rule: "mcp__files__list", input: { dir: "/" } }),
      ask("k", "Computer", { input: { action: "key", text: "cmd+shift+s return" } }),
      A.writeFile,
    );
    expect(cards().map(cardTitle)).toEqual(["Вызвать «list»?", "Нажать Ctrl+Shift+S, Enter?", "Создать файл?"]);
    expect(buttonByText("Разрешать «list» в этом чате")).toBeDefined();
    expect(cards()[2].querySelector("[data-testid=diff-view]")).not.toBeNull();
  });
});

describe("key answers", () => {
  it("with two pending cards, key 1 answers only the upper one, and only once", async () => {
    const t = await showAsks(A.readOutside, A.npmCommand);
    await press("1");
    await settle();
    expect(t.hooks.replies.replies()).toEqual([{ chatId: "c1", id: "q-read", reply: { decision: "allow" } }]);
    // The answered card keeps its place but is no longer pending; the next key goes to the second.
    await press("2");
    await settle();
    expect(t.hooks.replies.replies().at(-1)).toEqual({ chatId: "c1", id: "q-npm", reply: { decision: "always" } });
  });

  it.each([
    { name: "typed in a text field", before: () => document.body.appendChild(document.createElement("input")), mods: {} },
    { name: "typed in an editable area", before: () => (() => {
        const area = document.body.appendChild(document.createElement("div"));
        area.setAttribute("contenteditable", "");
        return area.appendChild(document.createElement("span"));
      })(), mods: {} },
    { name: "with a dialog open", before: () => (document.body.appendChild(document.createElement("div")).setAttribute("role", "dialog"), window), mods: {} },
    { name: "with the command centre open", before: () => (document.body.appendChild(document.createElement("div")).setAttribute("data-command-centre", ""), window), mods: {} },
    { name: "with a menu open", before: () => (document.body.appendChild(document.createElement("div")).setAttribute("role", "menu"), window), mods: {} },
    { name: "with Ctrl held", before: () => window, mods: { ctrlKey: true } },
    { name: "with Alt held", before: () => window, mods: { altKey: true } },
  ])("key 1 $name answers nothing", async ({ before, mods }) => {
    const t = await showAsks(A.readOutside);
    const target = before();
    await press("1", target as EventTarget, mods);
    await settle();
    expect(t.hooks.replies.replies()).toEqual([]);
  });

  it("a plan card above a consent card takes the keys away from it", async () => {
    const t = await showAsks(A.plan, A.readOutside);
    await press("1");
    await settle();
    expect(t.hooks.replies.replies()).toEqual([]);
  });
});

describe("replies sent", () => {
  type Step = (t: Awaited<ReturnType<typeof showAsks>>) => Promise<void>;
  const rows: { name: string; asks: AskRequest[]; act: Step; want: unknown }[] = [
    { name: "allow", asks: [A.npmCommand], act: () => click(buttonByText("Выполнить")), want: { decision: "allow" } },
    { name: "always", asks: [A.npmCommand], act: () => click(buttonByText("в этом чате")), want: { decision: "always" } },
    {
      name: "an empty deny",
      asks: [A.npmCommand],
      act: async () => {
        await click(buttonByText("Отклонить"));
        await click(buttonByText("Отклонить"));
      },
      want: { decision: "deny", note: "" },
    },
    {
      name: "a deny with a note by Enter",
      asks: [A.readOutside],
      act: async () => {
        await click(buttonByText("Отклонить"));
        await typeInto(field("Что сделать иначе? (необязательно)"), "читай src");
        await press("Enter", field("Что сделать иначе? (необязательно)"));
      },
      want: { decision: "deny", note: "читай src" },
    },
    { name: "a plan started guarded", asks: [A.plan], act: () => click(buttonByText("Начать: спросит при риске")), want: { decision: "allow", answers: { mode: "guarded" } } },
    {
      name: "a plan sent back",
      asks: [A.plan],
      act: async () => {
        await click(buttonByText("Доработать план"));
        await typeInto(field("Что поменять в плане?"), "без миграции");
        await click(buttonByText("Отправить"));
      },
      want: { decision: "deny", note: "без миграции" },
    },
    {
      name: "a single choice with an own variant",
      asks: [A.singleQuestion],
      act: async () => {
        await click(buttonByText("A"));
        await typeInto(field("Свой вариант"), " ещё ");
        await click(buttonByText("Ответить"));
      },
      want: { decision: "allow", answers: { Q: "A, ещё" } },
    },
    {
      name: "a multiple choice in the order chosen",
      asks: [A.multiQuestion],
      act: async () => {
        await click(buttonByText("Z"));
        await click(buttonByText("Y"));
        await click(buttonByText("X"));
        await click(buttonByText("Y"));
        await click(buttonByText("Ответить"));
      },
      want: { decision: "allow", answers: { "Какие?": ["Z", "X"] } },
    },
    {
      name: "a skipped question",
      asks: [A.singleQuestion],
      act: async () => {
        await click(buttonByText("A"));
        await click(buttonByText("Пропустить"));
      },
      want: { decision: "deny" },
    },
  ];

  it.each(rows)("$name sends exactly its reply, once", async ({ asks, act, want }) => {
    const t = await showAsks(...asks);
    await act(t);
    await settle();
    const sent = t.hooks.replies.replies();
    expect(sent.map((r) => JSON.stringify(r.reply))).toEqual([JSON.stringify(want)]);
    expect(cards()[0].hasAttribute("data-ask-pending")).toBe(false);
    expect([...cards()[0].querySelectorAll("button")].every((b) => b.disabled)).toBe(true);
  });

  it("a single-select choice clicked again is cleared; nothing chosen keeps «Ответить» disabled", async () => {
    await showAsks(A.singleQuestion, A.multiQuestion);
    expect(cardTitle(cards()[0])).toBe("Нужен ваш ответ");
    await click(buttonByText("A"));
    expect(buttonByText("Ответить")?.disabled).toBe(false);
    await click(buttonByText("A"));
    expect(buttonByText("Ответить")?.disabled).toBe(true);
    const multi = cards()[1];
    await typeInto(multi.querySelector("input")!, "   ");
    expect(buttonByText("Ответить", multi)?.disabled).toBe(true);
  });

  it("a plan note that is blank cannot be sent, by button or Enter", async () => {
    const t = await showAsks(A.plan);
    await click(buttonByText("Доработать план"));
    expect(buttonByText("Отправить")?.disabled).toBe(true);
    await typeInto(field("Что поменять в плане?"), "  ");
    await press("Enter", field("Что поменять в плане?"));
    await settle();
    expect(buttonByText("Отправить")?.disabled).toBe(true);
    expect(t.hooks.replies.replies()).toEqual([]);
  });

  it("a failed reply shows the error and the buttons stay disabled", async () => {
    const t = await showAsks(A.npmCommand);
    t.hooks.replies.failReply("ответ уже закончился");
    await click(buttonByText("Выполнить"));
    await settle();
    expect(t.toast.getToasts()).toContainEqual(expect.objectContaining({ kind: "error", text: "ответ уже закончился" }));
    expect(buttonByText("Выполнить")?.disabled).toBe(true);
    await press("1");
    await settle();
    expect(t.hooks.replies.replies()).toHaveLength(1);
  });
});

describe("mock replies", () => {
  it("a reply to a scripted run's ask is recorded and lets the run go on", async () => {
    const t = await setup();
    const { namedScenarios } = await import("../../src/bridge/mock/scenarios");
    t.mock.setScenario(namedScenarios(["agent", "replies"]));
    const events: string[] = [];
    t.mock.listen<{ type: string }>("agent", (e) => events.push(e.type));
    t.hooks.agent.setScript([{ type: "ask", request: A.npmCommand }, { type: "end", status: "done", error: null, notes: [] }]);
    t.hooks.agent.setDelay(0);
    await t.invoke.invoke("agent_start", { chatId: "c1", msgId: "m1", providerId: "kavra", model: "m" });
    for (let i = 0; i < 100 && !events.includes("ask"); i++) await new Promise((r) => setTimeout(r, 2));
    await t.invoke.invoke("agent_reply", { chatId: "c1", id: "q-npm", reply: { decision: "allow" } });
    for (let i = 0; i < 100 && !events.includes("end"); i++) await new Promise((r) => setTimeout(r, 2));
    expect(events).toEqual(["start", "ask", "answered", "end"]);
    expect(t.hooks.replies.replies()).toEqual([{ chatId: "c1", id: "q-npm", reply: { decision: "allow" } }]);
    expect(await t.invoke.invoke("agent_undo", { steps: [{ path: "/a" }, { path: "/a" }, { path: "/b" }] })).toBe(2);
  });
});

describe("placement and bad input", () => {
  it("an ask stands in place of its call; malformed asks draw nothing and never throw", async () => {
    const t = await setup();
    await t.showSteps({ ...A.consentInPlace, live: liveRun({ asks: [...A.malformed, A.npmCommand] }) });
    // In place of its call first, then the asks that belong to no call: well-formed enough to answer.
    expect(cards().map(cardTitle)).toEqual(["Выполнить команду?", "Выполнить команду?", "Нужен ваш ответ"]);
    expect(document.querySelectorAll("[data-testid=step]")).toHaveLength(0);
  });

  it("a card given a request without an id draws nothing", async () => {
    const t = await setup();
    const { AskCard } = await import("../../src/steps/ask_cards");
    await t.mount(createElement(AskCard, { chatId: "c1", request: { tool: "Bash" } as AskRequest }));
    expect(cards()).toHaveLength(0);
  });

  it("keys are written as a person reads them", () => {
    expect(writeKeys("ctrl+alt+delete  win+up a F5")).toBe("Ctrl+Alt+Delete, Win+↑, A, F5");
    expect(writeKeys("pagedown space esc")).toBe("Page Down, Пробел, Esc");
    expect(hostOf("https://www.example.com/x")).toBe("example.com");
    expect(hostOf("не адрес")).toBe("не адрес");
  });
});
