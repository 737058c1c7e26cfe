import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { FolderOpen, Send } from "lucide-react";
import { appApi, fileApi } from "../../lib/api";
import { errorText, invoke, listen } from "../../lib/invoke";
import { displayPath } from "../../lib/paths";
import { queryClient } from "../../lib/query";
import { Select } from "../../ui/select";
import { toast } from "../../ui/toast";
import { MODES } from "../general/agent";
import { Group, Muted, PlaceError, Row, Segmented, Spinner, Switch } from "../ui";
import { useModelOptions } from "./automations";
import { askConfirm } from "../../ui/confirm";

// "Telegram": the bot's token, the link to the owner's account, and how the bot works. The back
// end's status is the only truth: every answer replaces it and the view redraws from it.

export interface TelegramStatus {
  hasToken: boolean;
  enabled: boolean;
  ownerName: string;
  bot: string;
  model: string;
  cwd: string;
  mode: string;
  detail: string;
  linked: boolean;
  error: string;
  code: string;
  link: string;
}

export const TELEGRAM_KEY = ["telegram"] as const;
export const PENDING_POLL_MS = 2000;
export const IDLE_POLL_MS = 15_000;

/** Every two seconds while a code waits for the owner's message, else every fifteen. */
export const telegramInterval = (s: Partial<TelegramStatus> | undefined) => (s?.code && !s.linked ? PENDING_POLL_MS : IDLE_POLL_MS);

const MODE_HINTS: Record<string, string> = {
  bypass: "Агент делает всё сам, без вопросов — включайте, только если доверяете заданиям",
  guarded: "Обычное агент делает сам; удаление, git push, установку пакетов, ssh и всё вне папки — с вашего разрешения кнопками в Telegram",
};

export function TelegramSection() {
  const status = useQuery({
    queryKey: TELEGRAM_KEY,
    queryFn: () => invoke<TelegramStatus>("telegram_status"),
    refetchInterval: (q) => telegramInterval(q.state.data),
    retry: false,
  });
  const models = useModelOptions();
  const [token, setToken] = useState("");
  const [running, setRunning] = useState(false);
  useEffect(() => listen("telegram:changed", () => void status.refetch()), [status.refetch]);

  const call = async (cmd: string, args: Record<string, unknown> = {}) => {
    setRunning(true);
    try {
      const next = await invoke<TelegramStatus>(cmd, args);
      if (next && typeof next === "object") queryClient.setQueryData(TELEGRAM_KEY, next);
      return true;
    } catch (e) {
      toast(errorText(e), "error");
      return false;
    } finally {
      setRunning(false);
    }
  };
  const update = (patch: Record<string, unknown>) => void call("telegram_update", { patch });

  if (status.isPending) return <Muted>Загружаю…</Muted>;
  if (status.isError) return <PlaceError>{errorText(status.error)}</PlaceError>;
  const s = status.data;
  const modelKey = s.model || models.defaultKey;
  const mode = s.mode || "default";
  const detail = s.detail || "summary";
  const botLink = s.bot ? `https://t.me/${s.bot}` : "";

  return (
    <div className="telegram-section">
      <Group
        title="Бот"
        hint="Пишите задания боту с телефона — агент выполнит их на этом компьютере, ответы и запросы разрешений придут в Telegram. Работает, пока «Кавра» открыта (можно свернуть в трей); нужен доступ к Telegram Bot API."
      >
        {s.hasToken ? (
          <Row title={s.bot ? `@${s.bot}` : "Бот подключён"} hint="Токен хранится в ~/.kavra/.credentials.json">
            <button
              type="button"
              className="btn btn-secondary btn-sm"
              disabled={running}
              onClick={async () => {
                if (await askConfirm("Убрать бота? Привязка тоже сбросится.", "Убрать")) void call("telegram_set_token", { token: null });
              }}
            >
              Убрать
            </button>
          </Row>
        ) : (
          <div className="flex flex-col gap-2 text-[14px]">
            <ol className="list-decimal pl-5 text-fg2">
              <li>
                В Telegram откройте{" "}
                <button type="button" className="font-semibold text-fg underline" onClick={() => void appApi.openExternal("https://t.me/BotFather").catch(() => {})}>
                  @BotFather
                </button>
                , отправьте /newbot и придумайте имя.
              </li>
              <li>Скопируйте токен, который он пришлёт, и вставьте сюда.</li>
            </ol>
            <div className="flex gap-2">
              <input
                type="password"
                autoComplete="off"
                className="input !min-h-9 !py-1 font-mono !text-[13px]"
                aria-label="Токен бота"
                placeholder="123456789:AAH…"
                value={token}
                onChange={(e) => setToken(e.target.value)}
              />
              <button
                type="button"
                className="btn btn-primary btn-sm"
                disabled={!token.trim() || running}
                onClick={() =>
                  // A refused token stays in the field to be corrected; an accepted one leaves the page.
                  void call("telegram_set_token", { token: token.trim() }).then((ok) => ok && setToken(""))
                }
              >
                {running && <Spinner />}
                Проверить и сохранить
              </button>
            </div>
          </div>
        )}
        {s.error && <p className="telegram-error selectable text-[13px] text-del-ink">{s.error}</p>}
      </Group>
      {s.hasToken && (
        <Group title="Привязка" hint="Бот слушается только вашего аккаунта Telegram — того, с которого вы отправите код.">
          {s.linked ? (
            <Row title={s.ownerName ? `Связан с @${s.ownerName}` : "Связан с вашим аккаунтом"}>
              <button type="button" className="btn btn-secondary btn-sm" disabled={running} onClick={() => void call("telegram_unlink")}>
                Отвязать
              </button>
            </Row>
          ) : s.code ? (
            <div className="telegram-code flex flex-col items-start gap-2 rounded-xl border border-line p-4">
              <span className="text-[12px] text-fg3">Код на 10 минут</span>
              <span className="font-mono text-[28px] font-semibold tracking-[0.3em]">{s.code}</span>
              <button type="button" className="btn btn-primary btn-sm" onClick={() => void appApi.openExternal(s.link).catch(() => {})}>
                <Send size={14} aria-hidden /> Открыть в Telegram
              </button>
              <span className="text-[13px] text-fg3">или отправьте боту /start {s.code}</span>
              <span className="flex items-center gap-2 text-[13px] text-fg2">
                <Spinner /> Жду сообщение в Telegram…
              </span>
            </div>
          ) : (
            <div>
              <button type="button" className="btn btn-primary btn-sm" disabled={running} onClick={() => void call("telegram_link")}>
                Привязать аккаунт Telegram
              </button>
            </div>
          )}
        </Group>
      )}
      {s.hasToken && s.linked && (
        <Group title="Работа">
          <Row title="Принимать задания" hint="Выключено — бот молчит, сообщения не выполняются">
            <Switch checked={s.enabled} label="Принимать задания" onChange={(v) => update({ enabled: v })} />
          </Row>
          <Row title="Модель">
            <Select
              className="!min-h-9 !w-64 !py-1 !text-[13px]"
              label="Модель"
              disabled={models.loading}
              value={modelKey}
              options={[
                ...(!models.entries.some((e) => e.key === modelKey) ? [{ value: modelKey, label: modelKey }] : []),
                ...models.entries.map((e) => ({ value: e.key, label: e.text })),
              ]}
              onChange={(v) => update({ model: v })}
            />
          </Row>
          <Row title="Папка" hint={s.cwd ? displayPath(s.cwd) : "Домашняя папка"}>
            <button
              type="button"
              className="btn btn-secondary btn-sm"
              onClick={() =>
                void fileApi
                  .pickFolder()
                  .then((p) => p && update({ cwd: p }))
                  .catch((e: unknown) => toast(errorText(e), "error"))
              }
            >
              <FolderOpen size={14} aria-hidden /> Выбрать
            </button>
            {s.cwd && (
              <button type="button" className="btn btn-ghost btn-sm" onClick={() => update({ cwd: "" })}>
                Домашняя
              </button>
            )}
          </Row>
          <Row title="Разрешения" hint={MODE_HINTS[mode] ?? "Команды и правки — с вашего разрешения кнопками в Telegram"}>
            <Segmented label="Разрешения" value={mode} options={MODES} onChange={(m) => update({ mode: m })} />
          </Row>
          <Row title="Ответы" hint="«С шагами» — ещё и что агент делает по ходу работы">
            <Segmented
              label="Ответы"
              value={detail}
              options={[
                { value: "summary", label: "Итог" },
                { value: "steps", label: "С шагами" },
              ]}
              onChange={(d) => update({ detail: d })}
            />
          </Row>
          <div className="mt-2 flex items-start gap-3 rounded-xl bg-soft px-3 py-2 text-[13px] text-fg2">
            <span className="flex-1">Команды бота: /new — новый разговор, /stop — остановить ответ, /status — что сейчас. Разговор виден и в приложении — чат «📱 …».</span>
            <button type="button" className="btn btn-secondary btn-sm" disabled={!botLink} onClick={() => void appApi.openExternal(botLink).catch(() => {})}>
              Открыть бота
            </button>
          </div>
        </Group>
      )}
    </div>
  );
}
