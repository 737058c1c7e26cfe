import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Check, FolderOpen, History, Pencil, Play, Plus, Trash2, X } from "lucide-react";
import { appApi, fileApi } from "../../lib/api";
import { errorText, invoke } from "../../lib/invoke";
import { displayPath } from "../../lib/paths";
import { queryClient } from "../../lib/query";
import { useSettings } from "../../lib/settings";
import { settingKey } from "../../models/catalogue";
import { useCatalogue } from "../../models/use_catalogue";
import { Dialog } from "../../ui/dialog";
import { toast } from "../../ui/toast";
import { MODES } from "../general/agent";
import { Group, Muted, PlaceError, Segmented, Spinner, Switch } from "../ui";
import {
  changeKind,
  maxRunsOf,
  parseTime,
  runsWord,
  saveBlocked,
  SCHEDULE_KINDS,
  scheduleText,
  splitModelKey,
  WEEKDAYS,
  type Schedule,
  type ScheduleKind,
} from "./schedule";

// "Автоматизации": agent tasks on a schedule, their editor and their history.

export interface AutomationRun {
  at: number;
  chatId: string;
  status: string;
  error?: string | null;
  durationMs?: number | null;
}

export interface AutomationTask {
  id: string;
  title: string;
  prompt: string;
  cwd: string;
  providerId: string;
  model: string;
  mode: string;
  schedule: Schedule;
  enabled: boolean;
  maxRuns: number | null;
  runs: AutomationRun[];
  nextRun: number | null;
  runCount: number;
}

export const AUTOMATIONS_POLL_MS = 15_000;
const STATUS: Record<string, string> = { running: "Выполняется", done: "Готово", error: "Ошибка", stopped: "Остановлено" };
export const runStatus = (s: string) => STATUS[s] ?? "Пропущено";

const nextFormat = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", hour: "2-digit", minute: "2-digit" });
const fullFormat = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", year: "numeric", hour: "2-digit", minute: "2-digit" });
const seconds = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 1 });

const reread = () => queryClient.invalidateQueries({ queryKey: ["automations"] });

/** The model entries of the selectors: "<source>: <label>", with the chosen key kept when it is gone. */
export function useModelOptions() {
  const catalogue = useCatalogue();
  const settings = useSettings();
  return {
    loading: catalogue.loading,
    entries: catalogue.entries.map((e) => ({ key: e.key, text: `${e.sourceName}: ${e.label}` })),
    defaultKey: settingKey(settings.model),
    label: (key: string) => {
      const e = catalogue.entries.find((x) => x.key === key);
      return e ? `${e.sourceName}: ${e.label}` : key;
    },
  };
}

export function AutomationsSection() {
  const list = useQuery({
    queryKey: ["automations"],
    queryFn: () => invoke<AutomationTask[]>("automations_list"),
    refetchInterval: AUTOMATIONS_POLL_MS,
    retry: false,
  });
  const models = useModelOptions();
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [editing, setEditing] = useState<{ task: AutomationTask | null } | null>(null);
  const [history, setHistory] = useState<AutomationTask | null>(null);
  const [removing, setRemoving] = useState<AutomationTask | null>(null);

  const act = async (id: string, work: () => Promise<unknown>) => {
    setBusy((b) => new Set(b).add(id));
    try {
      await work();
    } catch (e) {
      toast(errorText(e), "error");
    }
    await reread();
    setBusy((b) => {
      const n = new Set(b);
      n.delete(id);
      return n;
    });
  };

  const tasks = list.data ?? [];
  return (
    <>
      <Group title="Задачи по расписанию" hint="Агент сам создаст чат и выполнит задание в выбранной папке проекта.">
        <div className="mb-2">
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => setEditing({ task: null })}>
            <Plus size={14} aria-hidden /> Добавить
          </button>
        </div>
        <p className="mb-2 text-[13px] text-fg3">
          Задачи выполняются, пока компьютер не спит и «Кавра» запущено (можно свернуть в трей). Пропущенные запуски не накапливаются.
        </p>
        {list.isPending ? (
          <Muted>Загружаю задачи…</Muted>
        ) : list.isError ? (
          <PlaceError>Не удалось загрузить: {errorText(list.error)}</PlaceError>
        ) : tasks.length === 0 ? (
          <div className="automations-empty rounded-xl border border-dashed border-line px-4 py-5 text-center">
            <div className="text-[14px] font-semibold">Автоматизаций пока нет</div>
            <div className="text-[13px] text-fg3">Например, проверка проекта каждый будний день.</div>
          </div>
        ) : (
          tasks.map((t) => {
            const last = t.runs?.[0];
            const running = last?.status === "running";
            return (
              <div key={t.id} className="automation-row rounded-xl border border-line px-3 py-2.5" data-task={t.id}>
                <div className="flex items-start gap-3">
                  <div className="min-w-0 flex-1">
                    <div className="flex items-center gap-2">
                      <span className="truncate text-[14px] font-semibold">{t.title}</span>
                      {t.maxRuns !== null && t.maxRuns !== undefined && (
                        <span className="limit-chip rounded-full bg-strong px-2 py-0.5 text-[11px] text-fg2">до {t.maxRuns} запусков</span>
                      )}
                    </div>
                    <div className="text-[13px] text-fg2">{scheduleText(t.schedule)}</div>
                    <div className="truncate text-[12px] text-fg3">{`${t.cwd ? displayPath(t.cwd) : "Домашняя папка"} · ${models.label(`${t.providerId}:${t.model}`)}`}</div>
                    <div className="automation-next text-[12px] text-fg3">
                      {t.enabled && t.nextRun ? `Следующий: ${nextFormat.format(new Date(t.nextRun * 1000))}` : "По расписанию выключено"}
                      {last && ` · Последний: ${runStatus(last.status)}${last.status === "error" && last.error ? ` — ${last.error}` : ""}`}
                    </div>
                  </div>
                  {/* One name for both states: the name is also the tooltip, and a tooltip still on
                      screen after the click must not name the action the click just took. */}
                  <Switch
                    checked={t.enabled}
                    label={`По расписанию: «${t.title}»`}
                    onChange={(v) => void act(t.id, () => invoke("automation_toggle", { id: t.id, enabled: v }))}
                  />
                </div>
                <div className="mt-2 flex flex-wrap gap-1.5">
                  <button
                    type="button"
                    className="btn btn-secondary btn-sm"
                    disabled={busy.has(t.id) || running}
                    onClick={() =>
                      void act(t.id, async () => {
                        await invoke("automation_run_now", { id: t.id });
                        toast(`Создан чат «⏰ ${t.title}»`);
                      })
                    }
                  >
                    {busy.has(t.id) ? <Spinner /> : <Play size={14} aria-hidden />} Запустить сейчас
                  </button>
                  <button type="button" className="btn btn-ghost btn-sm" onClick={() => setEditing({ task: t })}>
                    <Pencil size={14} aria-hidden /> Изменить
                  </button>
                  <button type="button" className="btn btn-ghost btn-sm" onClick={() => setHistory(t)}>
                    <History size={14} aria-hidden /> История {t.runCount ?? t.runs?.length ?? 0}
                  </button>
                  <button type="button" className="icon-btn ml-auto" title="Удалить" aria-label="Удалить" onClick={() => setRemoving(t)}>
                    <Trash2 size={16} />
                  </button>
                </div>
              </div>
            );
          })
        )}
      </Group>
      {editing && <AutomationEditor task={editing.task} onClose={() => setEditing(null)} />}
      {history && <HistoryDialog task={history} onClose={() => setHistory(null)} />}
      {removing && (
        <Dialog
          open
          onClose={() => setRemoving(null)}
          title="Удалить автоматизацию?"
          width={440}
          footer={
            <>
              <button type="button" className="btn btn-secondary btn-sm" onClick={() => setRemoving(null)}>
                Отмена
              </button>
              <button
                type="button"
                className="btn btn-primary btn-sm"
                onClick={() => {
                  const t = removing;
                  setRemoving(null);
                  void act(t.id, () => invoke("automation_delete", { id: t.id }));
                }}
              >
                <Trash2 size={14} aria-hidden /> Удалить
              </button>
            </>
          }
        >
          <p className="text-[14px]">Задача «{removing.title}» и её расписание будут удалены. Уже созданные чаты останутся.</p>
        </Dialog>
      )}
    </>
  );
}

function HistoryDialog({ task, onClose }: { task: AutomationTask; onClose: () => void }) {
  const runs = task.runs ?? [];
  return (
    <Dialog open onClose={onClose} title={`История: ${task.title}`} width={600} footer={<p className="mr-auto text-[12px] text-fg3">Хранятся последние 50 запусков. Созданные чаты остаются в общем списке.</p>}>
      <div className="automation-history flex flex-col gap-2 text-[13px]">
        {runs.length === 0 ? (
          <Muted>Запусков ещё не было.</Muted>
        ) : (
          runs.map((r, i) => (
            <div key={`${r.at}-${i}`} className="history-row rounded-xl border border-line px-3 py-2">
              <div className="flex items-center gap-2">
                <span className="font-semibold">{runStatus(r.status)}</span>
                <span className="text-fg3">{fullFormat.format(new Date(r.at * 1000))}</span>
                {typeof r.durationMs === "number" && <span className="text-fg3">{seconds.format(r.durationMs / 1000)} с</span>}
                {r.chatId && (
                  <button
                    type="button"
                    className="btn btn-ghost btn-sm ml-auto"
                    onClick={() => void appApi.openInMain(`/c/${r.chatId}`).catch((e: unknown) => toast(errorText(e), "error"))}
                  >
                    Открыть чат
                  </button>
                )}
              </div>
              {r.error && <div className="selectable text-del-ink">{r.error}</div>}
            </div>
          ))
        )}
      </div>
    </Dialog>
  );
}

export function AutomationEditor({ task, onClose }: { task: AutomationTask | null; onClose: () => void }) {
  const models = useModelOptions();
  const [title, setTitle] = useState(task?.title ?? "");
  const [prompt, setPrompt] = useState(task?.prompt ?? "");
  const [cwd, setCwd] = useState(task?.cwd ?? "");
  const [model, setModel] = useState(task ? `${task.providerId}:${task.model}` : models.defaultKey);
  const [mode, setMode] = useState(task?.mode || "default");
  const [schedule, setSchedule] = useState<Schedule>(task?.schedule ?? { kind: "daily", time: "09:00" });
  const [limit, setLimit] = useState(task?.maxRuns ? String(task.maxRuns) : "");
  const [enabled, setEnabled] = useState(task?.enabled ?? true);
  const [saving, setSaving] = useState(false);
  // The time as typed while it differs from the schedule's; null shows the schedule's own.
  const [timeDraft, setTimeDraft] = useState<string | null>(null);
  const known = models.entries.some((e) => e.key === model);
  const timeWrong = "time" in schedule && timeDraft !== null && parseTime(timeDraft) === null;
  // A task on a model that cannot run would only fail at its first run, unseen.
  const blocked = saving || !known || timeWrong || saveBlocked({ title, prompt, model, schedule });
  const reason = !known && !models.loading ? "Модель недоступна — выберите другую" : null;

  const save = async () => {
    setSaving(true);
    const { providerId, model: modelId } = splitModelKey(model);
    try {
      await invoke("automation_save", {
        task: {
          id: task?.id ?? "",
          title: title.trim(),
          prompt: prompt.trim(),
          cwd,
          providerId,
          model: modelId,
          mode,
          enabled,
          schedule,
          maxRuns: maxRunsOf(limit),
          runs: task?.runs ?? [],
          nextRun: task?.nextRun ?? null,
          runCount: task?.runCount ?? 0,
        },
      });
      await reread();
      onClose();
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setSaving(false);
    }
  };

  const time = "time" in schedule ? schedule.time : "09:00";
  // A plain text field read by parseTime: a browser's time field takes typed digits its own way
  // (in the program's web view "1830" came out as 23:00).
  const timeField = (
    <>
      <label className="flex items-center gap-1">
        Время{" "}
        <input
          className="input !min-h-9 !w-24 !py-1 font-mono"
          aria-label="Время"
          inputMode="numeric"
          placeholder="ЧЧ:ММ"
          maxLength={5}
          aria-invalid={timeWrong || undefined}
          value={timeDraft ?? time}
          onChange={(e) => {
            const text = e.target.value;
            setTimeDraft(text);
            const parsed = parseTime(text);
            if (parsed) setSchedule({ ...schedule, time: parsed } as Schedule);
          }}
          onBlur={() => {
            if (timeDraft !== null && parseTime(timeDraft) !== null) setTimeDraft(null);
          }}
        />
      </label>
      {timeWrong && <span className="time-error text-[12px] text-del-ink">Время от 00:00 до 23:59, например 18:30</span>}
    </>
  );

  return (
    <Dialog
      open
      onClose={onClose}
      label="Автоматизация"
      title={task ? "Изменить автоматизацию" : "Новая автоматизация"}
      width={650}
      footer={
        <>
          {reason && <span className="save-reason self-center text-[12px] text-fg3">{reason}</span>}
          <button type="button" className="btn btn-secondary btn-sm" onClick={onClose}>
            Отмена
          </button>
          <button type="button" className="btn btn-primary btn-sm" disabled={blocked} onClick={() => void save()}>
            {saving ? <Spinner /> : <Check size={14} aria-hidden />}
            {task ? "Сохранить" : "Создать"}
          </button>
        </>
      }
    >
      <div className="automation-editor flex flex-col gap-4 text-[14px]">
        <label className="flex flex-col gap-1">
          <span className="font-semibold">Название</span>
          <input className="input" aria-label="Название" placeholder="Проверить проект" maxLength={200} autoFocus value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1">
          <span className="font-semibold">Задание агенту</span>
          <textarea
            className="input min-h-[100px]"
            aria-label="Задание агенту"
            placeholder="Проверь состояние проекта, исправь найденные ошибки и сообщи итог."
            maxLength={50_000}
            value={prompt}
            onChange={(e) => setPrompt(e.target.value)}
          />
        </label>
        <div className="flex flex-col gap-1">
          <span className="font-semibold">Папка проекта</span>
          <div className="flex gap-2">
            <input className="input !min-h-9 !py-1 font-mono !text-[13px]" aria-label="Папка проекта" placeholder="Домашняя папка" value={cwd} onChange={(e) => setCwd(e.target.value)} />
            <button
              type="button"
              className="btn btn-secondary btn-sm"
              onClick={() =>
                void fileApi
                  .pickFolder()
                  .then((p) => p && setCwd(p))
                  .catch((e: unknown) => toast(errorText(e), "error"))
              }
            >
              <FolderOpen size={14} aria-hidden /> Выбрать
            </button>
            {cwd && (
              <button type="button" className="icon-btn" title="Без папки проекта" aria-label="Без папки проекта" onClick={() => setCwd("")}>
                <X size={16} />
              </button>
            )}
          </div>
        </div>
        <label className="flex flex-col gap-1">
          <span className="font-semibold">Модель</span>
          {models.loading && models.entries.length === 0 ? (
            <Muted>Загружаю модели…</Muted>
          ) : (
            <select className="input" aria-label="Модель" value={model} onChange={(e) => setModel(e.target.value)}>
              {!known && <option value={model}>{`${model} (сейчас недоступна)`}</option>}
              {models.entries.map((e) => (
                <option key={e.key} value={e.key}>
                  {e.text}
                </option>
              ))}
            </select>
          )}
          {!known && !models.loading && <span className="text-[12px] text-fg3">Для запуска войдите в источник модели или выберите доступную.</span>}
        </label>
        <fieldset className="flex flex-col gap-2">
          <legend className="mb-1 font-semibold">Расписание</legend>
          <div className="flex flex-wrap items-center gap-3">
            <select
              className="input !min-h-9 !w-auto !py-1"
              aria-label="Повтор"
              value={schedule.kind}
              onChange={(e) => {
                setTimeDraft(null);
                setSchedule(changeKind(schedule, e.target.value as ScheduleKind));
              }}
            >
              {SCHEDULE_KINDS.map(([k, label]) => (
                <option key={k} value={k}>
                  {label}
                </option>
              ))}
            </select>
            {schedule.kind === "hourly" && (
              <label className="flex items-center gap-1">
                Минута{" "}
                <input
                  type="number"
                  min={0}
                  max={59}
                  className="input !min-h-9 !w-20 !py-1"
                  aria-label="Минута"
                  value={schedule.minute}
                  onChange={(e) => setSchedule({ kind: "hourly", minute: Math.min(59, Math.max(0, Math.floor(Number(e.target.value) || 0))) })}
                />
              </label>
            )}
            {(schedule.kind === "daily" || schedule.kind === "weekdays") && timeField}
            {schedule.kind === "weekly" && (
              <>
                <select
                  className="input !min-h-9 !w-auto !py-1"
                  aria-label="День недели"
                  value={schedule.weekday}
                  onChange={(e) => setSchedule({ ...schedule, weekday: Number(e.target.value) })}
                >
                  {WEEKDAYS.map((d, i) => (
                    <option key={d} value={i + 1}>
                      {d}
                    </option>
                  ))}
                </select>
                {timeField}
              </>
            )}
            {schedule.kind === "monthly" && (
              <>
                <label className="flex items-center gap-1">
                  Число{" "}
                  <input
                    type="number"
                    min={1}
                    max={31}
                    className="input !min-h-9 !w-20 !py-1"
                    aria-label="Число"
                    value={schedule.day ?? ""}
                    onChange={(e) => setSchedule({ ...schedule, day: e.target.value ? Math.min(31, Math.max(1, Math.floor(Number(e.target.value)))) : null })}
                  />
                </label>
                <span className="text-[12px] text-fg3">если числа нет — последний день</span>
                {timeField}
              </>
            )}
            {schedule.kind === "once" && (
              <input type="datetime-local" className="input !min-h-9 !w-auto !py-1" aria-label="Дата и время" value={schedule.at} onChange={(e) => setSchedule({ kind: "once", at: e.target.value })} />
            )}
          </div>
          <p className="schedule-words text-[12px] text-fg3">По местному времени компьютера. {scheduleText(schedule)}.</p>
        </fieldset>
        <div className="flex flex-col gap-1">
          <span className="font-semibold">Разрешения агента</span>
          <Segmented label="Разрешения агента" value={mode} options={MODES} onChange={setMode} />
          {mode === "default" && (
            <span className="text-[12px] text-fg3">
              Если потребуется разрешение, агент будет ждать вашего ответа в чате. Для автономной работы выберите «Правки сами» или «Без вопросов».
            </span>
          )}
        </div>
        <div className="flex flex-wrap items-center gap-4">
          <label className="flex items-center gap-1">
            Не больше{" "}
            <input
              type="number"
              min={1}
              step={1}
              className="input !min-h-9 !w-20 !py-1"
              aria-label="Предел запусков"
              placeholder="∞"
              value={limit}
              onChange={(e) => setLimit(e.target.value)}
            />{" "}
            <span className="runs-word">{runsWord(limit)}</span>
          </label>
          <span className="flex items-center gap-2">
            <Switch checked={enabled} label="Включить расписание" onChange={setEnabled} /> По расписанию
          </span>
        </div>
      </div>
    </Dialog>
  );
}
