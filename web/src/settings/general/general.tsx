import { useQuery } from "@tanstack/react-query";
import { appApi } from "../../lib/api";
import { errorText } from "../../lib/invoke";
import { queryClient } from "../../lib/query";
import { patchSettings, useSettings, type Settings } from "../../lib/settings";
import { toast } from "../../ui/toast";
import { appInfoQuery } from "../app_info";
import { Group, Row, Segmented, Switch } from "../ui";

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

export function GeneralSection() {
  const s = useSettings();
  const info = useQuery(appInfoQuery());
  const app = info.data;
  return (
    <>
      <Group title="Окно">
        <Row
          title={`Быстрый вопрос по ${app?.shortcutLabel || QUICK_LABEL_FALLBACK}`}
          hint="Строка вопроса поверх любых программ — спросить, не переключаясь"
        >
          <Switch checked={app?.shortcut === true} label="Быстрый вопрос" disabled={!app} onChange={(v) => void windowSwitch(() => appApi.setShortcut(v))} />
        </Row>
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
          <select
            className="input !min-h-9 !w-auto !py-1 !text-[13px]"
            aria-label="Убирать старые чаты в архив"
            value={s.autoArchiveDays}
            onChange={(e) => patchSettings({ autoArchiveDays: Number(e.target.value) as Settings["autoArchiveDays"] })}
          >
            {ARCHIVE_CHOICES.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </Row>
      </Group>
    </>
  );
}
