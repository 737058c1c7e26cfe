import { useEffect } from "react";
import { useQuery } from "@tanstack/react-query";
import { invoke } from "../../lib/invoke";
import { isMac } from "../../lib/platform";
import { patchSettings, useSettings } from "../../lib/settings";
import type { ModelEntry } from "../../models/catalogue";
import { useCatalogue } from "../../models/use_catalogue";
import { Select } from "../../ui/select";
import { Group, Row, Segmented, Switch } from "../ui";

// "Агент": the default permission mode, what the agent can do, the sub-agents' model, the context
// window and computer use.

export const MODES = [
  { value: "default", label: "Спрашивать" },
  { value: "acceptEdits", label: "Правки сами" },
  { value: "guarded", label: "Спросит при риске" },
  { value: "bypass", label: "Без вопросов" },
] as const;

export const STALE_SUBAGENT_HINT = "Выбранной модели больше нет — субагенты работают на модели чата.";
export const COMPUTER_POLL_MS = 2500;

export interface ComputerStatus {
  supported: boolean;
  permissions?: { input?: boolean; screen?: boolean };
}

/** A stored sub-agent model that the loaded catalogue no longer offers. */
export function subagentStale(stored: string, loading: boolean, entries: readonly Pick<ModelEntry, "key">[]): boolean {
  return stored !== "" && !loading && !entries.some((e) => e.key === stored);
}

/** Entries grouped under their source's name, in catalogue order. */
export function bySource(entries: readonly ModelEntry[]): [string, ModelEntry[]][] {
  const groups = new Map<string, ModelEntry[]>();
  for (const e of entries) {
    const list = groups.get(e.sourceName) ?? [];
    list.push(e);
    groups.set(e.sourceName, list);
  }
  return [...groups];
}

const CAPABILITIES: readonly [string, string][] = [
  ["Команды в терминале", "Bash в папке проекта; долгие — в фоне (сервер, сборка), их вывод агент читает сам."],
  ["Файлы", "Читает, ищет по имени и содержимому, создаёт и правит. Правит только прочитанное, показывает дифф до записи, правки ответа можно отменить."],
  ["Субагенты", "Поручает часть работы помощнику с чистым контекстом: исследование (только чтение) или общий."],
  ["Интернет", "У моделей Кавра: читает страницы по ссылкам, ищет в интернете при включённом «Поиске»."],
  ["Навыки и команды", "Навыки (SKILL.md) агент загружает сам; свои команды вызываются через «/» в поле ввода."],
  ["Компьютер", "Видит экран и управляет мышью и клавиатурой — если включено ниже."],
];

export function AgentSection() {
  const s = useSettings();
  const catalogue = useCatalogue();
  const stale = subagentStale(s.subagentModel, catalogue.loading, catalogue.entries);
  const permissionsMissing = (st: ComputerStatus | undefined) => st?.permissions?.input === false || st?.permissions?.screen === false;
  const computer = useQuery({
    queryKey: ["computer-status"],
    queryFn: () => invoke<ComputerStatus>("computer_status"),
    staleTime: 0,
    retry: false,
    refetchInterval: (q) => (s.computerUse && permissionsMissing(q.state.data) ? COMPUTER_POLL_MS : false),
  });
  const refetch = computer.refetch;
  useEffect(() => {
    const onFocus = () => void refetch();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [refetch]);
  const supported = computer.data ? computer.data.supported !== false : true;

  return (
    <>
      <Group
        title="Разрешения"
        hint="Что агент делает сам, а что — после вашего «Выполнить». В каждом чате можно сменить в поле ввода; «Разрешать в этом чате» действует только в своём чате."
      >
        <Row title="Режим по умолчанию">
          <Segmented
            label="Режим по умолчанию"
            value={String(s.toggles.mode)}
            options={[...MODES, { value: "plan", label: "План" }]}
            onChange={(mode) => patchSettings({ toggles: { mode } })}
          />
        </Row>
      </Group>
      <Group title="Что умеет агент">
        {CAPABILITIES.map(([title, hint]) => (
          <Row key={title} title={title} hint={hint} />
        ))}
      </Group>
      <Group
        title="Модели"
        hint="Субагент получает часть работы с чистым контекстом — например, изучить проект. Ему можно дать модель побыстрее и подешевле, чем у чата."
      >
        <Row title="Модель субагентов" hint={stale ? STALE_SUBAGENT_HINT : "Своя модель — без рассуждений, чтобы отвечать быстрее."} hintError={stale}>
          <Select
            className="!min-h-9 !w-56 !py-1 !text-[13px]"
            label="Модель субагентов"
            value={stale ? "" : s.subagentModel}
            options={[
              { value: "", label: "Как у чата" },
              ...(!stale && s.subagentModel && !catalogue.entries.some((e) => e.key === s.subagentModel) ? [{ value: s.subagentModel, label: s.subagentModel }] : []),
              ...bySource(catalogue.entries).flatMap(([source, list]) => list.map((e) => ({ value: e.key, label: e.label, group: source }))),
            ]}
            onChange={(v) => patchSettings({ subagentModel: v })}
          />
        </Row>
        <Row
          title="Окно контекста"
          hint={
            s.contextMode === "economy"
              ? "Агент держит в разговоре до 128 тыс. токенов и сжимает историю раньше — каждый шаг дешевле, начало длинного разговора уходит в резюме."
              : "Сколько вмещает модель: у Kimi K3 и GLM-5.4 — до 1 млн токенов. Длинный разговор помнится целиком, но каждый шаг отправляет модели всю историю и стоит дороже."
          }
        >
          <Segmented
            label="Окно контекста"
            value={s.contextMode}
            options={[
              { value: "model", label: "Как у модели" },
              { value: "economy", label: "До 128 тыс." },
            ]}
            onChange={(contextMode) => patchSettings({ contextMode })}
          />
        </Row>
      </Group>
      <Group
        title="Управление компьютером"
        hint="Агент видит экран снимками и сам двигает мышь, нажимает и печатает — как человек за компьютером. Работает с моделями, которые видят картинки; каждое действие — с вашего разрешения или «разрешать в этом чате». Сдвинете мышь, пока агент работает, — он остановится."
      >
        <Row
          title="Разрешить агенту управлять компьютером"
          hint={supported ? undefined : isMac ? "Работает на macOS и Windows." : "Работает в сеансе X11 (Xorg); в сеансе Wayland недоступно."}
        >
          <Switch
            checked={supported && s.computerUse}
            label="Управление компьютером"
            onChange={(v) => {
              if (supported) patchSettings({ computerUse: v });
            }}
          />
        </Row>
      </Group>
    </>
  );
}
