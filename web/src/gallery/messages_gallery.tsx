import "../theme/theme.css";
import type { ReactNode } from "react";
import type { Attachment, LocalMessage } from "../chat/types";
import { appApi } from "../lib/api";
import { setSiteBase } from "../lib/site";
import { startPage } from "../lib/startup";
import { setTheme } from "../lib/theme";
import { FileLinkContext } from "../markdown/markdown";
import { AssistantMessage } from "../messages/assistant_message";
import { UserMessage } from "../messages/user_message";
import { agentLiveState, viewMessage, type LiveState, type ViewMessage } from "../messages/view_message";
import type { Price } from "../models/catalogue";
import { AgentSteps } from "../steps/steps";
import { MESSAGE_FIXTURES, type MessageFixture } from "../../tests/fixtures/messages";
import { SAFETY_CASES, withAddresses } from "../../tests/fixtures/markdown/safety";

// The mock build's gallery of messages: every state of a user and an assistant message, every
// agent step, tool card and waiting card, and model text that tries to escape the renderer, all
// drawn by the real components. Query parameters: `theme` (light or dark) and `loopback`, the
// address of a test server that stands for "another server" in the Markdown payloads.

declare global {
  interface Window {
    /** The targets the gallery's file-link handler received, in order. */
    __fileLinks?: string[];
  }
}

const params = new URLSearchParams(location.search);
const THEME = params.get("theme");
const LOOPBACK = params.get("loopback") ?? "http://127.0.0.1:9";
/** The service's site address, read from the back end before the first render. */
let SITE_BASE = "";

// Pictures and the clip come from the test server's asset folder through the mock's asset address.
const PHOTO: Attachment = { path: "/pictures/photo.png", name: "photo.png", mime: "image/png", size: 8758 };
const SECOND: Attachment = { path: "/pictures/second.png", name: "second.png", mime: "image/png", size: 7845 };
const CLIP: Attachment = { path: "/pictures/clip.webm", name: "clip.webm", mime: "video/webm", size: 2245 };
const REPORT: Attachment = { path: "/home/user/Документы/отчёт за квартал.pdf", name: "отчёт за квартал.pdf", mime: "application/pdf", size: 482_113 };
const EMPTY_FILE: Attachment = { path: "/home/user/заметка.txt", name: "заметка.txt", mime: "text/plain", size: 0 };

const CREATED = 1_765_700_000;

const PRICE: Price = { unit: "tokens", in: 120, out: 480, out_think: 960 };
const CHEAP: Price = { unit: "tokens", in: 1, out: 2 };

const MARKDOWN = `## Разбор отчёта

Отчёт сходится, кроме **одной строки** и ~~старой~~ сноски[^1]. Подробнее — в [документации](https://kavra.example/docs).

1. Собрать данные
2. Проверить итоги
   - [x] март
   - [ ] апрель

> Цифры за апрель ещё не подтверждены.

\`\`\`python
def total(rows):
    return sum(r.amount for r in rows)
\`\`\`

| Месяц | Сумма |
|---|---:|
| март | 1 200 |
| апрель | 980 |

Площадь круга: $$S = \\pi r^2$$

[^1]: Сноска из прошлой версии.
`;

let nextId = 0;

/** A stored message as the chat keeps it, turned into the view's message. */
function stored(chatId: string, m: Partial<LocalMessage> & Pick<LocalMessage, "role">): ViewMessage {
  nextId += 1;
  return viewMessage({ id: `m${nextId}`, content: "", createdAt: CREATED, model: "qwen3.8-max", ...m }, chatId, nextId);
}

function Item({ title, testId, children }: { title: string; testId?: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-2" data-gallery-item={testId}>
      <div className="text-xs text-fg3">{title}</div>
      {children}
    </div>
  );
}

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section id={id} className="flex flex-col gap-6">
      <div className="label-caps">{title}</div>
      {children}
    </section>
  );
}

function Assistant(props: { message: ViewMessage; live?: LiveState | null; last?: boolean; price?: Price | null; thinkToggle?: boolean; stop?: boolean; actions?: boolean }) {
  const noop = () => {};
  return (
    <AssistantMessage
      message={props.message}
      live={props.live}
      label="Qwen 3.8 Max"
      last={props.last ?? true}
      price={props.price}
      thinkToggle={props.thinkToggle}
      onRetry={noop}
      onResume={noop}
      onShowChanges={noop}
      onFork={props.actions ? noop : undefined}
      onRewind={props.actions ? noop : undefined}
      onStop={props.stop ? noop : undefined}
    />
  );
}

function UserStates() {
  return (
    <Section id="user" title="Вопросы">
      <Item title="Текст с переносами строк">
        <UserMessage message={stored("user", { role: "user", content: "Посмотри отчёт.\nОсобенно вторую таблицу — там что-то не так с итогами за апрель." })} onEdit={() => {}} onRewind={() => {}} />
      </Item>
      <Item title="Картинка, файл и пустой файл" testId="user-attachments">
        <UserMessage message={stored("user", { role: "user", content: "Что на картинке?", attachments: [PHOTO, REPORT, EMPTY_FILE] })} />
      </Item>
      <Item title="Только вложение">
        <UserMessage message={stored("user", { role: "user", attachments: [SECOND] })} />
      </Item>
      <Item title="Длинное слово без пробелов">
        <UserMessage message={stored("user", { role: "user", content: "https://kavra.example/" + "очень-длинный-адрес-".repeat(8) })} />
      </Item>
    </Section>
  );
}

function AnswerStates() {
  const sources = [
    { url: "https://www.example.test/report", title: "Квартальный отчёт" },
    { url: "https://docs.example.test/a" },
    { url: "not an address", title: "Заметка" },
  ];
  return (
    <Section id="answers" title="Ответы">
      <Item title="Markdown" testId="markdown">
        <Assistant message={stored("answers", { role: "assistant", content: MARKDOWN, usage: { input: 1200, output: 800 } })} price={PRICE} actions />
      </Item>
      <Item title="Ответ ещё не начался">
        <Assistant message={stored("answers", { role: "assistant", status: "streaming" })} live={{ status: "" }} />
      </Item>
      <Item title="Создание картинки с остановкой">
        <Assistant message={stored("answers", { role: "assistant", status: "streaming" })} live={{ status: "Рисую картинку…" }} stop />
      </Item>
      <Item title="Рассуждает, текста ещё нет">
        <Assistant message={stored("answers", { role: "assistant", status: "streaming" })} live={{ reasoning: "Сначала сравню суммы по месяцам.", content: "" }} />
      </Item>
      <Item title="Текст пишется">
        <Assistant message={stored("answers", { role: "assistant", status: "streaming" })} live={{ content: "Итоги за март сходятся, а в апреле" }} />
      </Item>
      <Item title="Рассуждения и источники">
        <Assistant
          message={stored("answers", {
            role: "assistant",
            content: "По двум источникам итог за апрель — **980**.",
            reasoning: "Сверил обе таблицы.\nРасхождение только в апреле.",
            sources,
            usage: { input: 52_300, output: 1_250 },
          })}
          price={PRICE}
          thinkToggle
        />
      </Item>
      <Item title="Ошибка">
        <Assistant message={stored("answers", { role: "assistant", status: "error", error: "Сервис не ответил за 60 секунд" })} />
      </Item>
      <Item title="Ошибка без текста, не последний ответ">
        <Assistant message={stored("answers", { role: "assistant", status: "error" })} last={false} />
      </Item>
      <Item title="Остановлен (сохранён как идущий)">
        <Assistant message={stored("answers", { role: "assistant", status: "streaming", content: "Начал отвечать и" })} />
      </Item>
      <Item title="Одна картинка, стоимость 12,50 ₽" testId="media-single">
        <Assistant message={stored("answers", { role: "assistant", attachments: [PHOTO], usage: { input: 10, output: 0, cost: 12.5 } })} />
      </Item>
      <Item title="Одно видео, стоимость 3 ₽" testId="media-video">
        <Assistant message={stored("answers", { role: "assistant", attachments: [CLIP], usage: { input: 10, output: 0, cost: 3 } })} />
      </Item>
      <Item title="Сетка и файл, оценка меньше копейки" testId="media-grid">
        <Assistant
          message={stored("answers", { role: "assistant", content: "Три варианта:", attachments: [PHOTO, SECOND, CLIP, REPORT], usage: { input: 1500, output: 1250 } })}
          price={CHEAP}
        />
      </Item>
    </Section>
  );
}

/** The waiting cards first, the pair of consent cards at the very top, then the steps. */
function fixtureOrder(): [string, MessageFixture][] {
  const all = Object.entries(MESSAGE_FIXTURES);
  const pending = (fx: MessageFixture) => (fx.live?.asks.length ?? 0) > 0;
  return [
    ...all.filter(([name]) => name === "twoConsents"),
    ...all.filter(([name, fx]) => name !== "twoConsents" && pending(fx)),
    ...all.filter(([, fx]) => !pending(fx)),
  ];
}

/**
 * One fixture as an answer. A run that has only waiting cards and no blocks yet is drawn by the
 * steps renderer alone: the message would show its placeholder instead.
 */
function FixtureAnswer({ name, fx }: { name: string; fx: MessageFixture }) {
  if (fx.blocks.length === 0) {
    return (
      <div className="assistant-message flex flex-col" data-role="assistant">
        <AgentSteps blocks={fx.blocks} streaming={fx.streaming ?? false} live={fx.live ? { ...fx.live, chatId: name } : undefined} chatId={name} />
      </div>
    );
  }
  const message = stored(name, { role: "assistant", status: fx.streaming ? "streaming" : "done", blocks: fx.blocks });
  const live = fx.live ? agentLiveState({ ...fx.live, chatId: name, blocks: fx.blocks }) : null;
  return <Assistant message={message} live={live} />;
}

function AgentStates() {
  return (
    <Section id="agent" title="Шаги агента и карточки">
      {fixtureOrder().map(([name, fx]) => (
        <Item key={name} title={fx.title} testId={`fixture-${name}`}>
          <FixtureAnswer name={name} fx={fx} />
        </Item>
      ))}
    </Section>
  );
}

function SafetyStates() {
  return (
    <Section id="safety" title="Опасный Markdown">
      {SAFETY_CASES.map((raw) => {
        const c = withAddresses(raw, { site: SITE_BASE, loopback: LOOPBACK });
        return (
          <Item key={c.name} title={c.name}>
            <div data-safety-case={c.name} data-markdown={c.markdown} data-outcome={JSON.stringify(c.outcome)}>
              <Assistant message={stored("safety", { role: "assistant", content: c.markdown })} />
            </div>
          </Item>
        );
      })}
    </Section>
  );
}

function recordFileLink(target: string): void {
  (window.__fileLinks ??= []).push(target);
}

function MessagesGallery() {
  return (
    <FileLinkContext.Provider value={recordFileLink}>
      <div id="gallery-scroll" className="h-full overflow-y-auto">
        <div className="mx-auto flex max-w-3xl flex-col gap-12 p-8">
          <h1 className="font-display">Сообщения</h1>
          <UserStates />
          <AnswerStates />
          <AgentStates />
          <SafetyStates />
        </div>
      </div>
    </FileLinkContext.Provider>
  );
}

async function start(): Promise<void> {
  // Pictures on the service's site are shown inline, so its address must be known before the first render.
  SITE_BASE = (await appApi.info().catch(() => null))?.site.replace(/\/+$/, "") ?? "";
  setSiteBase(SITE_BASE);
  await startPage(MessagesGallery, () => {
    if (THEME === "light" || THEME === "dark") setTheme(THEME);
  });
}

void start();
