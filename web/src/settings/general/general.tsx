import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { keyCapture, keyOfCode } from "../../frame/keys";
import { appApi } from "../../lib/api";
import { errorText } from "../../lib/invoke";
import { queryClient } from "../../lib/query";
import { patchSettings, useSettings, type Settings } from "../../lib/settings";
import { toast } from "../../ui/toast";
import { appInfoQuery } from "../app_info";
import { Group, Row, Segmented, Switch } from "../ui";
import { Select } from "../../ui/select";

// "Общие": the window switches, how answers are shown, notifications, sleep and the archive.

export const ARCHIVE_CHOICES: readonly { value: Settings["autoArchiveDays"]; label: string }[] = [
  { value: 0, label: "Не убирать" },
  { value: 3, label: "Через 3 дня" },
  { value: 7, label: "Через неделю" },
  { value: 14, label: "Через 2 недели" },
  { value: 30, label: "Через месяц" },
];

/** Linux's label until the program names its own. */
export const QUICK_LABEL_FALLBACK = "Alt+Space";

/** Runs a window switch's command; either way the switch then shows what the program reports. */
async function windowSwitch(run: () => Promise<void>): Promise<void> {
  try {
    await run();
  } catch (e) {
    toast(errorText(e), "error");
  }
  await queryClient.invalidateQueries({ queryKey: appInfoQuery().queryKey });
}

const QUICK_MODIFIERS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "OS", "Super"]);
export const QUICK_KEYS_HINT = "Нажмите сочетание · Esc — отмена";
export const QUICK_KEYS_REFUSED = "Нужен Ctrl, Alt или Super вместе с буквой, цифрой, F1–F24 или пробелом";

/** The quick-question keys of a key press in the desktop's form ("Ctrl+Alt+K"), or null for no usable combination. */
export function quickKeysOf(e: Pick<KeyboardEvent, "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">): string | null {
  const key = keyOfCode(e.code);
  if (key === null || !/^([A-Z0-9]|F\d+|Space)$/.test(key)) return null;
  const mods: string[] = [];
  if (e.ctrlKey) mods.push("Ctrl");
  if (e.altKey) mods.push("Alt");
  if (e.shiftKey) mods.push("Shift");
  if (e.metaKey) mods.push("Super");
  if (!mods.some((m) => m !== "Shift") && !/^F\d+$/.test(key)) return null;
  return [...mods, key].join("+");
}

/** The row that takes other quick-question keys: the next key press in the window becomes them. */
function QuickKeysRow({ label, disabled }: { label: string; disabled: boolean }) {
  const [capturing, setCapturing] = useState(false);
  const [refusal, setRefusal] = useState("");
  useEffect(() => {
    if (!capturing) return;
    keyCapture.active = true;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      e.stopImmediatePropagation();
      if (e.key === "Escape") {
        setCapturing(false);
        return;
      }
      if (QUICK_MODIFIERS.has(e.key)) return;
      const keys = quickKeysOf(e);
      if (!keys) {
        setRefusal(QUICK_KEYS_REFUSED);
        return;
      }
      setCapturing(false);
      void windowSwitch(() => appApi.setShortcut(true, keys));
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      keyCapture.active = false;
    };
  }, [capturing]);
  return (
    <Row title="Сочетание для быстрого вопроса" hint={capturing ? refusal || QUICK_KEYS_HINT : "Если сочетание занято другой программой, выберите своё"} hintError={capturing && refusal !== ""}>
      <button
        type="button"
        className="rounded-lg border border-line px-3 py-1 text-[13px] font-semibold"
        disabled={disabled}
        aria-label="Изменить сочетание быстрого вопроса"
        onClick={() => {
          setRefusal("");
          setCapturing(true);
        }}
      >
        {capturing ? "…" : label}
      </button>
    </Row>
  );
}

export function GeneralSection() {
  const s = useSettings();
  const info = useQuery(appInfoQuery());
  const app = info.data;
  return (
    <>
      <Group title="Окно">
        <Row
          title={`Быстрый вопрос по ${app?.shortcutLabel || QUICK_LABEL_FALLBACK}`}
          hint={app?.shortcutProblem ? `Выключен: ${app.shortcutProblem}` : "Строка вопроса поверх любых программ — спросить, не переключаясь"}
          hintError={!!app?.shortcutProblem}
        >
          <Switch checked={app?.shortcut === true} label="Быстрый вопрос" disabled={!app} onChange={(v) => void windowSwitch(() => appApi.setShortcut(v))} />
        </Row>
        <QuickKeysRow label={app?.shortcutLabel || QUICK_LABEL_FALLBACK} disabled={!app} />
        <Row title="Запускать при входе в систему" hint="«Кавра» будет ждать в трее, окно не откроется">
          <Switch checked={app?.autostart === true} label="Автозапуск" disabled={!app} onChange={(v) => void windowSwitch(() => appApi.setAutostart(v))} />
        </Row>
      </Group>
      <Group title="Ответы">
        <Row title="Показывать рассуждения" hint="Выключено — видны только первые рассуждения в каждом ответе">
          <Switch checked={s.showReasoning} label="Рассуждения" onChange={(v) => patchSettings({ showReasoning: v })} />
        </Row>
        <Row title="Чтения и поиски подряд — одной строкой" hint="«Изучил 5 файлов, 2 поиска» — раскрывается по нажатию">
          <Switch checked={s.groupExplore} label="Группировать чтения" onChange={(v) => patchSettings({ groupExplore: v })} />
        </Row>
        <Row title="Выполненные команды подряд — одной строкой" hint="Команда, которая идёт или упала, видна отдельно">
          <Switch checked={s.groupCommands} label="Группировать команды" onChange={(v) => patchSettings({ groupCommands: v })} />
        </Row>
        <Row
          title="Вопрос, пока агент работает"
          hint={s.interaction === "steer" ? "Текст сразу уходит модели со следующим шагом" : "Вопрос ждёт конца ответа; из очереди можно «Направить»"}
        >
          <Segmented
            label="Вопрос, пока агент работает"
            value={s.interaction}
            options={[
              { value: "queue", label: "В очередь" },
              { value: "steer", label: "Дополнить ответ" },
            ]}
            onChange={(v) => patchSettings({ interaction: v })}
          />
        </Row>
      </Group>
      <Group title="Уведомления">
        <Row title="Уведомлять" hint="Ответ готов или агент ждёт решения — когда окно «Кавры» не на экране. Уведомление ведёт в этот чат">
          <Switch checked={s.notifications} label="Уведомления" onChange={(v) => patchSettings({ notifications: v })} />
        </Row>
        {s.notifications && (
          <Row title="Со звуком">
            <Switch checked={s.notificationSound} label="Звук уведомлений" onChange={(v) => patchSettings({ notificationSound: v })} />
          </Row>
        )}
      </Group>
      <Group title="Компьютер и чаты">
        <Row
          title="Не давать компьютеру засыпать, пока агент работает"
          hint="Для долгих задач, автоматизаций и Telegram. Закрытие крышки и «Сон» вручную по-прежнему работают"
        >
          <Switch checked={s.keepAwake} label="Не засыпать" onChange={(v) => patchSettings({ keepAwake: v })} />
        </Row>
        <Row title="Убирать старые чаты в архив" hint="Чаты без изменений дольше срока; закреплённые и те, где идёт ответ, не трогаются">
          <Select
            className="!min-h-9 !w-auto !py-1 !text-[13px]"
            label="Убирать старые чаты в архив"
            value={String(s.autoArchiveDays)}
            options={ARCHIVE_CHOICES.map((c) => ({ value: String(c.value), label: c.label }))}
            onChange={(v) => patchSettings({ autoArchiveDays: Number(v) as Settings["autoArchiveDays"] })}
          />
        </Row>
      </Group>
    </>
  );
}
