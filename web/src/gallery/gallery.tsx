import "../theme/theme.css";
import { useRef, useState } from "react";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";
import rehypeHighlight from "rehype-highlight";
import { Search, Settings as SettingsIcon } from "lucide-react";
import { startPage } from "../lib/startup";
import { toast } from "../ui/toast";
import { Menu, MenuItem } from "../ui/menu";
import { Dialog } from "../ui/dialog";
import { Avatar } from "../ui/avatar";

// The mock build's gallery: every token, every component class and the shared UI pieces on one page,
// for screenshots and browser checks of the theme.

const TOKENS = [
  "bg", "side", "soft", "muted", "strong", "surface", "line", "line-strong", "fg", "fg-body", "fg-2", "fg-3",
  "inverse", "on-inverse", "spark", "spark-ink", "spark-soft", "overlay", "add", "add-ink", "del", "del-ink",
];

const SAMPLE = `## Заголовок ответа

Обычный абзац с **жирным словом**, [ссылкой](https://kavra.example/docs) и \`inline code\`.

- первый пункт
- второй пункт

> Цитата без кавычек.

\`\`\`ts
// Считает сумму
export function sum(items: number[]): number {
  return items.reduce((a, b) => a + b, 0);
}
const name = "Кавра";
\`\`\`

| Колонка | Значение |
|---|---|
| a | 1 |
`;

function MenuDemo({ id, label, placement, className }: { id: string; label: string; placement?: "bottom-start" | "top-start"; className: string }) {
  const anchor = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  return (
    <>
      <button ref={anchor} id={id} type="button" className={`btn btn-secondary ${className}`} onClick={() => setOpen((o) => !o)}>
        {label}
      </button>
      <Menu anchor={anchor} open={open} onClose={() => setOpen(false)} placement={placement}>
        <MenuItem onSelect={() => setOpen(false)}>
          <Search size={16} /> Найти
        </MenuItem>
        <MenuItem onSelect={() => setOpen(false)}>
          <SettingsIcon size={16} /> Настройки
        </MenuItem>
        <MenuItem onSelect={() => setOpen(false)}>Третий пункт</MenuItem>
        <MenuItem onSelect={() => setOpen(false)}>Четвёртый пункт</MenuItem>
      </Menu>
    </>
  );
}

function Gallery() {
  const [dialog, setDialog] = useState(false);
  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto flex max-w-5xl flex-col gap-8 p-8">
        <section id="samples" className="flex items-center gap-6">
          <button id="sample-primary" type="button" className="btn btn-primary w-40" />
          <span id="sample-spark" className="spark-dot" style={{ width: 48, height: 48 }} />
          <h1 className="font-display">Галерея</h1>
        </section>

        <section className="flex flex-col gap-3">
          <div className="label-caps">Токены</div>
          <div className="grid grid-cols-6 gap-3">
            {TOKENS.map((t) => (
              <div key={t} className="flex flex-col gap-1 text-xs text-fg3">
                <div className="h-10 rounded-lg border border-line" style={{ background: `var(--${t})` }} data-token={t} />
                --{t}
              </div>
            ))}
          </div>
          <div className="flex flex-wrap gap-2 text-sm">
            <span className="text-fg3">text-fg3</span>
            <span className="text-fg3/50">text-fg3/50</span>
            <span className="bg-surface px-2 border border-line">bg-surface border-line</span>
            <span className="bg-spark/30 px-2">bg-spark/30</span>
            <span className="text-spark-ink dark:text-add-ink">dark:text-add-ink</span>
            <span className="shadow-soft px-2">shadow-soft</span>
            <span className="shadow-float px-2">shadow-float</span>
          </div>
        </section>

        <section className="flex flex-col gap-3">
          <div className="label-caps">Кнопки и поля</div>
          <div className="flex flex-wrap items-center gap-2">
            <button type="button" className="btn btn-primary">Основная</button>
            <button type="button" className="btn btn-secondary">Вторичная</button>
            <button type="button" className="btn btn-ghost">Прозрачная</button>
            <button type="button" className="btn btn-primary btn-sm">Маленькая</button>
            <button type="button" className="btn btn-secondary" disabled>Недоступна</button>
            <button type="button" className="icon-btn" title="Поиск"><Search size={18} /></button>
            <span className="pill">Пилюля</span>
            <span className="pill pill-on">Выбрана</span>
          </div>
          <input id="text-input" className="input" defaultValue="слово в поле" placeholder="Подсказка" />
          <div className="flex gap-3">
            <div className="card p-4">card</div>
            <div className="app-shell p-3"><div className="app-card p-4">app-card</div></div>
            <div className="shimmer text-sm font-semibold">Думает…</div>
            <div className="setting-flash p-2">setting-flash</div>
            <div className="size-5 animate-spin rounded-full border-2 border-line border-t-fg" />
            <div className="menu-panel w-[260px]">
              <div className="menu-item">menu-item</div>
              <div className="menu-item">Второй пункт</div>
            </div>
          </div>
          <p id="plain-text">Обычный текст страницы нельзя выделить.</p>
          <p id="selectable-text" className="selectable">Этот текст выделяется двойным щелчком.</p>
        </section>

        <section className="flex flex-col gap-3">
          <div className="label-caps">Сообщение</div>
          <div className="prose-chat" id="prose-sample">
            <Markdown remarkPlugins={[remarkGfm]} rehypePlugins={[rehypeHighlight]}>
              {SAMPLE}
            </Markdown>
          </div>
          <pre id="code-sample"><code>const size = 12.5;</code></pre>
          <div className="streaming" id="streaming-sample">
            <div className="prose-chat caret">
              <p>Ответ ещё пишется</p>
            </div>
          </div>
        </section>

        <section className="flex flex-col gap-3">
          <div className="label-caps">Общие элементы</div>
          <div className="flex flex-wrap gap-2">
            <button id="toast-info" type="button" className="btn btn-secondary" onClick={() => toast("Сохранено")}>
              Уведомление
            </button>
            <button id="toast-error" type="button" className="btn btn-secondary" onClick={() => toast("Не удалось сохранить", "error", 60_000)}>
              Ошибка
            </button>
            <button id="dialog-open" type="button" className="btn btn-secondary" onClick={() => setDialog(true)}>
              Диалог
            </button>
            <MenuDemo id="menu-top" label="Меню" className="" />
          </div>
          <div className="flex items-center gap-3" id="avatars">
            <span id="avatar-name"><Avatar name="Анна Петрова Иванова" size={40} /></span>
            <span id="avatar-empty"><Avatar name="" size={40} /></span>
            <span id="avatar-broken"><Avatar name="Иван Смирнов" src="data:image/png;base64,AAAA" size={40} /></span>
          </div>
        </section>
      </div>
      <MenuDemo id="menu-bottom" label="Меню снизу" className="fixed bottom-3 left-8" />
      <Dialog
        open={dialog}
        onClose={() => setDialog(false)}
        title="Диалог"
        footer={
          <button type="button" className="btn btn-primary" onClick={() => setDialog(false)}>
            Готово
          </button>
        }
      >
        <p>Содержимое диалога.</p>
      </Dialog>
    </div>
  );
}

void startPage(Gallery, () => {
  toast("Пример уведомления");
  toast("Пример ошибки", "error");
});
