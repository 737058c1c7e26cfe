import { useQuery } from "@tanstack/react-query";
import { AlertTriangle } from "lucide-react";
import { errorText, invoke } from "../../lib/invoke";
import { toast } from "../../ui/toast";
import { Group, Muted, PlaceError } from "../ui";
import { openPath } from "./common";

// "Хуки": the user's hooks file as a list, and the way to it.

interface HookList {
  path: string;
  exists: boolean;
  error?: string | null;
  hooks: { event: string; matcher?: string; command: string; timeout?: number }[];
}

const EVENTS: Record<string, string> = {
  PreToolUse: "Перед вызовом инструмента",
  PostToolUse: "После вызова инструмента",
  UserPromptSubmit: "Когда вы задали вопрос",
  Stop: "Когда агент закончил",
};
export const eventLabel = (e: string) => EVENTS[e] ?? e;

export function HooksSection() {
  const hooks = useQuery({ queryKey: ["hooks"], queryFn: () => invoke<HookList>("hooks_list"), retry: false });
  const h = hooks.data;
  const openFile = async () => {
    try {
      const path = await invoke<string>("hooks_file");
      await openPath(path);
    } catch (e) {
      toast(errorText(e), "error");
    }
    await hooks.refetch();
  };
  return (
    <Group
      title="Хуки"
      hint="Хук — команда, которую «Кавра» запускает на событие агента и передаёт ей JSON события. Код выхода 2 — «нельзя»: вызов не выполняется, ответ продолжается или вопрос не уходит; текст из stderr получает модель. Хуки работают вне песочницы — пишите только то, чему доверяете. Ваши хуки — в ~/.kavra/hooks.json (формат как в Claude Code). Хуки папки проекта (.kavra/hooks.json, hooks в .claude/settings.json) запускаются, только когда вы доверите им в чате этой папки; изменились файлы — нужно доверить заново."
    >
      {hooks.isPending ? (
        <Muted>Загружаю…</Muted>
      ) : hooks.isError ? (
        <PlaceError>{errorText(hooks.error)}</PlaceError>
      ) : (
        <>
          {h?.error && (
            <div className="hooks-error selectable flex items-start gap-2 rounded-xl border border-line bg-soft px-3 py-2 text-[13px] text-del-ink">
              <AlertTriangle size={15} className="mt-0.5 shrink-0" aria-hidden />
              {h.error}
            </div>
          )}
          {!h?.error && (h?.hooks.length ?? 0) === 0 && <Muted>{h?.exists ? "В файле нет хуков." : "Хуков пока нет."}</Muted>}
          {(h?.hooks ?? []).map((x, i) => (
            <div key={i} className="hook-row flex items-center gap-3 rounded-xl border border-line px-3 py-2 text-[13px]">
              <div className="min-w-0 flex-1">
                <div className="font-semibold">
                  {eventLabel(x.event)} {x.matcher && <span className="font-mono font-normal text-fg3">{x.matcher}</span>}
                </div>
                <div className="truncate font-mono text-[12px] text-fg2" title={x.command}>
                  {x.command}
                </div>
              </div>
              {typeof x.timeout === "number" && <span className="text-[12px] text-fg3">до {x.timeout} с</span>}
            </div>
          ))}
        </>
      )}
      <div className="mt-2 flex gap-2">
        <button type="button" className="btn btn-secondary btn-sm" onClick={() => void openFile()}>
          {h?.exists ? "Открыть hooks.json" : "Создать hooks.json"}
        </button>
        <button type="button" className="btn btn-ghost btn-sm" onClick={() => void hooks.refetch()}>
          Перечитать
        </button>
      </div>
    </Group>
  );
}
