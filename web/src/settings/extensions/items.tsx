import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Bot, FileText, FolderOpen, Plus, Sparkles, Terminal } from "lucide-react";
import { errorText, invoke } from "../../lib/invoke";
import { displayPath } from "../../lib/paths";
import { toast } from "../../ui/toast";
import { Group, Muted, PlaceError } from "../ui";
import { afterExtensionChange, openPath } from "./common";
import { ImportButton } from "./import_dialog";

// "Навыки", "Команды" and "Субагенты": one view over the three kinds of the user's extensions.

export type ExtensionKind = "skill" | "command" | "agent";

export interface ExtensionItem {
  name: string;
  description?: string;
  scope: string;
  path: string;
  hint?: string;
  tools?: string[];
}

const KINDS: Record<ExtensionKind, { list: string; title: string; hint: string; empty: string; placeholder: string; icon: typeof Sparkles }> = {
  skill: {
    list: "skills_list",
    title: "Навыки",
    hint: "Навык — папка с SKILL.md: во frontmatter имя и описание, ниже — указания. Агент видит список и сам загружает подходящий навык. Свои навыки — в ~/.kavra/skills, навыки проекта — в .kavra/skills внутри папки проекта.",
    empty: "Навыков пока нет.",
    placeholder: "имя-навыка",
    icon: Sparkles,
  },
  command: {
    list: "commands_list",
    title: "Свои команды",
    hint: "Команда — Markdown-файл: «/имя аргументы» в поле ввода превращается в его текст ($ARGUMENTS — всё после имени, $1, $2 — по словам). Свои — в ~/.kavra/commands, проекта — в .kavra/commands.",
    empty: "Команд пока нет.",
    placeholder: "имя-команды",
    icon: Terminal,
  },
  agent: {
    list: "agents_list",
    title: "Свои субагенты",
    hint: "Субагент — Markdown-файл: во frontmatter name, description (когда поручать) и tools (через запятую: Read, Glob, Grep, Bash, Write, Edit…), ниже — его указания. Агент поручает ему задачи сам. Свои — в ~/.kavra/agents, проекта — в .kavra/agents. Встроенные: Explore и general-purpose.",
    empty: "Своих субагентов пока нет — работают встроенные.",
    placeholder: "имя-субагента",
    icon: Bot,
  },
};

export const scopeChip = (scope: string) => (scope === "project" ? "проект" : scope.startsWith("plugin:") ? `плагин ${scope.slice(7)}` : "свой");

function ItemsView({ kind }: { kind: ExtensionKind }) {
  const k = KINDS[kind];
  const list = useQuery({ queryKey: ["ext-list", kind], queryFn: () => invoke<ExtensionItem[]>(k.list, { cwd: null }), retry: false });
  const [name, setName] = useState("");
  const Icon = k.icon;

  const create = async () => {
    const n = name.trim();
    if (!n) return;
    try {
      const path = await invoke<string>("extension_create", { kind, name: n });
      setName("");
      await afterExtensionChange();
      if (typeof path === "string" && path) await openPath(path);
    } catch (e) {
      toast(errorText(e), "error");
    }
  };
  const openFolder = async () => {
    try {
      const path = await invoke<string>("extension_dir", { kind });
      await openPath(path);
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const items = list.data ?? [];
  return (
    <>
      <Group title={k.title} hint={k.hint}>
        {list.isPending ? (
          <Muted>Загружаю…</Muted>
        ) : list.isError ? (
          <PlaceError>{errorText(list.error)}</PlaceError>
        ) : items.length === 0 ? (
          <Muted>{k.empty}</Muted>
        ) : (
          items.map((i) => (
            <div key={`${i.scope}:${i.name}`} className="ext-row flex items-center gap-3 rounded-xl border border-line px-3 py-2" data-name={i.name}>
              <Icon size={16} className="shrink-0 text-fg3" aria-hidden />
              <div className="min-w-0 flex-1">
                <div className="text-[14px] font-semibold">
                  {kind === "command" ? `/${i.name}` : i.name}
                  {kind === "command" && i.hint && <span className="ml-1 font-mono text-[12px] font-normal text-fg3">{i.hint}</span>}
                </div>
                <div className="truncate text-[12px] text-fg3">
                  {(i.description || "без описания") + (kind === "agent" && i.tools && i.tools.length > 0 ? ` · ${i.tools.join(", ")}` : "")}
                </div>
              </div>
              <span className="rounded-full bg-strong px-2 py-0.5 text-[11px] text-fg2">{scopeChip(i.scope)}</span>
              <button type="button" className="icon-btn" title={displayPath(i.path)} aria-label="Открыть файл" onClick={() => void openPath(i.path)}>
                <FileText size={16} />
              </button>
            </div>
          ))
        )}
      </Group>
      <Group title="Создать">
        <div className="flex flex-wrap gap-2">
          <input
            className="input !min-h-9 !w-56 !py-1 font-mono !text-[13px]"
            aria-label="Имя"
            placeholder={k.placeholder}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void create();
              }
            }}
          />
          <button type="button" className="btn btn-primary btn-sm" disabled={!name.trim()} onClick={() => void create()}>
            <Plus size={14} aria-hidden /> Создать по образцу
          </button>
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => void openFolder()}>
            <FolderOpen size={14} aria-hidden /> Открыть папку
          </button>
          <ImportButton />
        </div>
      </Group>
    </>
  );
}

export const SkillsSection = () => <ItemsView kind="skill" />;
export const CommandsSection = () => <ItemsView kind="command" />;
export const AgentsSection = () => <ItemsView kind="agent" />;
