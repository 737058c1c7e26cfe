import { useMemo, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Download } from "lucide-react";
import { errorText, invoke } from "../../lib/invoke";
import { Dialog } from "../../ui/dialog";
import { toast } from "../../ui/toast";
import { Muted, PlaceError, Spinner } from "../ui";
import { afterImport } from "./common";

// "Импорт из других агентов": what other agent tools on this computer have, chosen and copied.

export interface ImportItem {
  id: string;
  agent: string;
  kind: "mcp" | "skill" | "command" | "agent" | "instructions";
  name: string;
  detail?: string;
  source?: string;
  exists?: boolean;
  note?: string;
  problem?: string | null;
}

export interface ImportReport {
  imported: string[];
  skipped: string[];
  errors: string[];
}

const GROUPS: readonly [ImportItem["kind"], string][] = [
  ["mcp", "MCP-серверы"],
  ["skill", "Навыки"],
  ["command", "Команды"],
  ["agent", "Субагенты"],
  ["instructions", "Общие инструкции → «О себе»"],
];

export const selectable = (i: ImportItem) => !i.exists && !i.problem;

/** The report's lines: each list only when it holds something; "Ничего не выбрано." when none does. */
export function reportLines(r: ImportReport): { text: string; error: boolean }[] {
  const lines: { text: string; error: boolean }[] = [];
  const add = (title: string, list: string[] | undefined, error = false) => {
    if (list && list.length > 0) lines.push({ text: `${title} (${list.length}): ${list.join("; ")}`, error });
  };
  add("Перенесено", r.imported);
  add("Пропущено", r.skipped);
  add("Не вышло", r.errors, true);
  return lines.length > 0 ? lines : [{ text: "Ничего не выбрано.", error: false }];
}

export function ImportDialog({ onClose }: { onClose: () => void }) {
  // Read anew on every opening: the other tools' files may have changed meanwhile.
  const scan = useQuery({
    queryKey: ["import-scan"],
    queryFn: () => invoke<ImportItem[]>("import_scan"),
    staleTime: 0,
    gcTime: 0,
    retry: false,
    refetchOnMount: "always",
  });
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<ImportReport | null>(null);
  const items = useMemo(() => scan.data ?? [], [scan.data]);
  const open = items.filter(selectable);
  const allChosen = open.length > 0 && open.every((i) => chosen.has(i.id));

  const toggle = (id: string) =>
    setChosen((c) => {
      const n = new Set(c);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });

  const apply = async () => {
    setRunning(true);
    try {
      const r = await invoke<ImportReport>("import_apply", { ids: [...chosen] });
      setReport(r);
      setChosen(new Set());
      await afterImport();
      void scan.refetch();
      if (r?.imported?.length) toast(`Перенесено: ${r.imported.length}`);
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setRunning(false);
    }
  };

  return (
    <Dialog
      open
      onClose={onClose}
      label="Импорт из других агентов"
      title="Импорт из других агентов"
      width={680}
      footer={
        <>
          {open.length > 0 && (
            <button type="button" className="btn btn-ghost btn-sm mr-auto" onClick={() => setChosen(allChosen ? new Set() : new Set(open.map((i) => i.id)))}>
              {allChosen ? "Снять выбор" : "Выбрать всё"}
            </button>
          )}
          <button type="button" className="btn btn-secondary btn-sm" onClick={onClose}>
            Закрыть
          </button>
          <button type="button" className="btn btn-primary btn-sm" disabled={chosen.size === 0 || running} onClick={() => void apply()}>
            {running && <Spinner />}
            {chosen.size > 0 ? `Перенести ${chosen.size}` : "Перенести"}
          </button>
        </>
      }
    >
      <div className="import-dialog flex flex-col gap-4 text-[14px]">
        <p className="text-[13px] text-fg2">
          Настройки Claude Code, Claude Desktop, Codex, ZCode и Kimi на этом компьютере. Отмеченное скопируется в ваши файлы «Кавры» (~/.kavra); то, что уже есть, не
          перезаписывается. Значения ключей и токенов здесь не показываются — они переносятся как есть в ваш приватный файл.
        </p>
        {report && (
          <div className="import-report rounded-xl border border-line bg-soft px-3 py-2 text-[13px]">
            {reportLines(report).map((l) => (
              <p key={l.text} className={`selectable ${l.error ? "text-del-ink" : ""}`}>
                {l.text}
              </p>
            ))}
          </div>
        )}
        {scan.isPending ? (
          <Muted>Ищем настройки других агентов…</Muted>
        ) : scan.isError ? (
          <PlaceError>{errorText(scan.error)}</PlaceError>
        ) : items.length === 0 ? (
          <Muted>Ничего не нашлось: настроек Claude Code, Claude Desktop, Codex, ZCode и Kimi на этом компьютере нет.</Muted>
        ) : (
          GROUPS.map(([kind, title]) => {
            const group = items.filter((i) => i.kind === kind);
            if (group.length === 0) return null;
            return (
              <section key={kind} className="import-group" data-kind={kind}>
                <h4 className="label-caps mb-1">{`${title} · ${group.length}`}</h4>
                {group.map((i) => {
                  const can = selectable(i);
                  return (
                    <label key={i.id} className={`import-item flex items-start gap-2 rounded-lg px-2 py-1.5 ${can ? "cursor-pointer hover:bg-soft" : "opacity-50"}`} data-item={i.id}>
                      <input type="checkbox" className="mt-1" disabled={!can} checked={chosen.has(i.id)} onChange={() => toggle(i.id)} aria-label={i.name} />
                      <span className="min-w-0 flex-1">
                        <span className="flex flex-wrap items-center gap-1.5">
                          <span className="font-semibold">{i.kind === "command" ? `/${i.name}` : i.name}</span>
                          <span className="rounded-full bg-strong px-1.5 text-[11px] text-fg2">{i.agent}</span>
                          {i.exists && <span className="text-[11px] text-fg3">уже есть</span>}
                        </span>
                        {i.detail && (
                          <span className={`block truncate text-[12px] text-fg3 ${i.kind === "mcp" ? "font-mono" : ""}`} title={i.detail}>
                            {i.detail}
                          </span>
                        )}
                        {i.note && <span className="block text-[12px] text-fg3">{i.note}</span>}
                        {i.problem && <span className="block text-[12px] text-del-ink">Не подойдёт: {i.problem}</span>}
                      </span>
                    </label>
                  );
                })}
              </section>
            );
          })
        )}
      </div>
    </Dialog>
  );
}

export function ImportButton() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        type="button"
        className="btn btn-secondary btn-sm"
        title="Перенести MCP-серверы, навыки, команды и инструкции из Claude Code, Claude Desktop, Codex, ZCode и Kimi"
        onClick={() => setOpen(true)}
      >
        <Download size={14} aria-hidden /> Из других агентов
      </button>
      {open && <ImportDialog onClose={() => setOpen(false)} />}
    </>
  );
}
