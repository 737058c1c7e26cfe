import { useState } from "react";
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { errorText, invoke } from "../../lib/invoke";
import { plural } from "../../lib/format";
import { Group, PlaceError, Segmented } from "../ui";
import { barHeight, dayLabel, dayRows, formatCount, formatFull, formatMoney, readReport, scaleTop, type UsageRow } from "./usage_math";

// "Расход": the answers stored on this computer, by day and by model.

const PERIODS = [
  { value: "7", label: "7 дней" },
  { value: "30", label: "30 дней" },
  { value: "90", label: "90 дней" },
] as const;

function Card({ title, value, unit }: { title: string; value: string; unit?: string }) {
  return (
    <div className="usage-card flex-1 rounded-xl border border-line px-4 py-3">
      <div className="text-[12px] text-fg3">{title}</div>
      <div className="mt-1 text-[20px] font-semibold tabular-nums">
        {value} {unit && <span className="text-[12px] font-normal text-fg3">{unit}</span>}
      </div>
    </div>
  );
}

function Chart({ days }: { days: UsageRow[] }) {
  const [active, setActive] = useState<number | null>(null);
  const top = scaleTop(Math.max(0, ...days.map((d) => d.input + d.output)));
  const shown = active !== null ? days[active] : null;
  return (
    <div className="usage-chart">
      <div className="flex gap-2">
        <div className="flex h-[140px] flex-col justify-between text-right text-[11px] text-fg3 tabular-nums">
          <span className="usage-top">{formatCount(top)}</span>
          <span>0</span>
        </div>
        <div className="relative flex h-[140px] flex-1 items-end gap-[2px] border-b border-line" onMouseLeave={() => setActive(null)}>
          {days.map((d, i) => {
            const total = d.input + d.output;
            return (
              <div
                key={d.key}
                className="usage-bar flex h-full min-w-0 flex-1 items-end"
                tabIndex={0}
                data-day={d.key}
                aria-label={`${dayLabel(d.key)}: ${formatFull(total)} токенов`}
                onMouseEnter={() => setActive(i)}
                onFocus={() => setActive(i)}
                onBlur={() => setActive(null)}
              >
                <div
                  className={`w-full rounded-t-sm bg-[#e0a526] dark:bg-[#b07d12] ${active !== null && active !== i ? "opacity-40" : ""}`}
                  style={{ height: barHeight(total, top) }}
                />
              </div>
            );
          })}
        </div>
      </div>
      <div className="mt-1 flex justify-between pl-10 text-[11px] text-fg3">
        <span>{days.length ? dayLabel(days[0].key) : ""}</span>
        <span>{days.length ? dayLabel(days[days.length - 1].key) : ""}</span>
      </div>
      <div className="usage-tip mt-2 min-h-[3.5rem] text-[12px] text-fg2">
        {shown && (
          <>
            <div className="font-semibold text-fg">{formatFull(shown.input + shown.output)} токенов</div>
            <div>
              {dayLabel(shown.key)} · {plural(shown.answers, "ответ", "ответа", "ответов")}
            </div>
            <div>
              отправлено {formatFull(shown.input)} · получено {formatFull(shown.output)}
              {shown.cost > 0 ? ` · ${formatMoney(shown.cost)}` : ""}
            </div>
          </>
        )}
      </div>
    </div>
  );
}

export function UsageSection() {
  const [period, setPeriod] = useState<"7" | "30" | "90">("30");
  const days = Number(period);
  const usage = useQuery({
    queryKey: ["usage", days],
    queryFn: async () => readReport(await invoke("local_usage", { days })),
    placeholderData: keepPreviousData,
    retry: false,
  });
  const r = usage.data;
  const withCost = !!r && r.total.cost > 0;
  return (
    <div className="usage-section">
      <div className="mb-3">
        <Segmented label="Период" value={period} options={PERIODS} onChange={setPeriod} />
      </div>
      {usage.isError ? (
        <PlaceError>{errorText(usage.error)}</PlaceError>
      ) : !r ? (
        <p className="text-[13px] text-fg3">Загружаю…</p>
      ) : r.total.answers === 0 ? (
        <p className="usage-empty text-[13px] text-fg3">За этот период ответов нет.</p>
      ) : (
        <div className={usage.isPlaceholderData ? "opacity-60" : ""} data-stale={usage.isPlaceholderData ? "" : undefined}>
          <p className="mb-3 text-[13px] text-fg3">
            Оценка по ответам, сохранённым на этом компьютере; стоимость — где её сообщил провайдер. Баланс аккаунта Кавра — на сайте.
          </p>
          <div className="mb-6 flex gap-2">
            <Card title="Ответов" value={formatCount(r.total.answers)} />
            <Card title="Отправлено" value={formatCount(r.total.input)} unit="токенов" />
            <Card title="Получено" value={formatCount(r.total.output)} unit="токенов" />
            {withCost && <Card title="Стоимость" value={formatMoney(r.total.cost)} />}
          </div>
          <Group title="Токены по дням">
            <Chart days={dayRows(r, days)} />
          </Group>
          <Group title="По моделям">
            <table className="usage-models w-full text-[13px]">
              <thead className="text-left text-fg3">
                <tr>
                  <th className="py-1 font-normal">Модель</th>
                  <th className="py-1 text-right font-normal">Ответов</th>
                  <th className="py-1 text-right font-normal">Отправлено</th>
                  <th className="py-1 text-right font-normal">Получено</th>
                  {withCost && <th className="py-1 text-right font-normal">Стоимость</th>}
                </tr>
              </thead>
              <tbody>
                {r.models.map((m) => (
                  <tr key={m.key} className="border-t border-line">
                    <td className="py-1.5 font-mono text-[12px]">{m.key}</td>
                    <td className="py-1.5 text-right tabular-nums">{formatCount(m.answers)}</td>
                    <td className="py-1.5 text-right tabular-nums">{formatCount(m.input)}</td>
                    <td className="py-1.5 text-right tabular-nums">{formatCount(m.output)}</td>
                    {withCost && <td className="py-1.5 text-right tabular-nums">{m.cost > 0 ? formatMoney(m.cost) : "—"}</td>}
                  </tr>
                ))}
              </tbody>
            </table>
          </Group>
          <details className="usage-days text-[13px]">
            <summary className="cursor-pointer font-semibold">Таблицей по дням</summary>
            <table className="mt-2 w-full">
              <tbody>
                {[...r.days]
                  .filter((d) => d.answers > 0)
                  .sort((a, b) => (a.key < b.key ? 1 : -1))
                  .map((d) => (
                    <tr key={d.key} className="border-t border-line">
                      <td className="py-1">{d.key}</td>
                      <td className="py-1 text-right tabular-nums">{formatFull(d.answers)}</td>
                      <td className="py-1 text-right tabular-nums">{formatFull(d.input)}</td>
                      <td className="py-1 text-right tabular-nums">{formatFull(d.output)}</td>
                      <td className="py-1 text-right tabular-nums">{d.cost > 0 ? formatMoney(d.cost) : "—"}</td>
                    </tr>
                  ))}
              </tbody>
            </table>
          </details>
        </div>
      )}
    </div>
  );
}
