import { useState } from "react";
import type { UpdateState } from "../lib/api";
import { useRunsGoing } from "./marks";
import { updateStore, updateTitle, useUpdateState } from "./update_store";

// The card above the account card while an update is available, downloading, installing, ready
// or failed. Restarting ends a running answer, so then the card asks first.

export const RESTART_WARNING =
  "Идёт ответ — перезапуск его оборвёт. Сделанное сохранится, продолжить можно кнопкой «Продолжить».";

function progressOf(s: UpdateState): number | null {
  if (s.total === undefined || s.total <= 0) return null;
  return Math.min(1, Math.max(0, (s.downloaded ?? 0) / s.total));
}

function Bar({ share, pulsing }: { share: number; pulsing?: boolean }) {
  return (
    <div className="update-bar h-1.5 overflow-hidden rounded-full bg-strong">
      <div
        className={`h-full rounded-full bg-spark ${pulsing ? "animate-pulse" : ""}`}
        data-pulsing={pulsing ? "" : undefined}
        style={{ width: `${share * 100}%` }}
      />
    </div>
  );
}

export function UpdateCardView({ state, runsGoing }: { state: UpdateState; runsGoing: boolean }) {
  const [asking, setAsking] = useState(false);
  const busy = state.state === "downloading" || state.state === "installing";
  const button = state.state === "error" ? "Повторить" : state.state === "ready" ? "Перезапустить сейчас" : "Обновить и перезапустить";
  const install = () => {
    setAsking(false);
    updateStore.install();
  };
  let body;
  if (state.state === "downloading") {
    const share = progressOf(state);
    body =
      share === null ? (
        <>
          <Bar share={1} pulsing />
          <p className="update-line mt-1.5 text-xs text-fg3">Скачиваю…</p>
        </>
      ) : (
        <>
          <Bar share={share} />
          <p className="update-line mt-1.5 text-xs text-fg3">{`Скачиваю… ${Math.round(share * 100)} %`}</p>
        </>
      );
  } else if (state.state === "installing") {
    body = (
      <>
        <Bar share={1} />
        <p className="update-line mt-1.5 text-xs text-fg3">Ставлю и перезапускаю…</p>
      </>
    );
  } else if (state.state === "error") {
    body = <p className="update-line line-clamp-3 text-xs text-del-ink">{`Не установилось: ${state.error ?? ""}`}</p>;
  } else {
    body = (
      <>
        {state.notes && (
          <p className="update-notes line-clamp-2 text-xs text-fg2" title={state.notes}>
            {state.notes}
          </p>
        )}
        <p className="update-line mt-1 text-xs text-fg3">Поставится само, когда «Кавра» ничего не делает.</p>
      </>
    );
  }
  return (
    <div className="update-card app-card mx-2 mb-2 p-3" data-state={state.state}>
      <p className="update-title mb-1.5 text-[13px] font-semibold text-fg">{updateTitle(state)}</p>
      {body}
      {!busy &&
        (asking ? (
          <div className="mt-2">
            <p className="update-warning text-xs text-fg2">{RESTART_WARNING}</p>
            <div className="mt-2 flex gap-2">
              <button type="button" className="btn btn-primary btn-sm" onClick={install}>
                Обновить
              </button>
              <button type="button" className="btn btn-secondary btn-sm" onClick={() => setAsking(false)}>
                Позже
              </button>
            </div>
          </div>
        ) : (
          <button
            type="button"
            className="btn btn-primary btn-sm mt-2 w-full"
            onClick={() => (runsGoing ? setAsking(true) : install())}
          >
            {button}
          </button>
        ))}
    </div>
  );
}

export function UpdateCard() {
  const state = useUpdateState();
  const runsGoing = useRunsGoing();
  if (!state) return null;
  return <UpdateCardView state={state} runsGoing={runsGoing} />;
}
