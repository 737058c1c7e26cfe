import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { FolderOpen, Plus, Trash2 } from "lucide-react";
import { errorText, invoke } from "../../lib/invoke";
import { queryClient } from "../../lib/query";
import { toast } from "../../ui/toast";
import { Group, PlaceError, Row, Switch } from "../ui";
import { askConfirm } from "../../ui/confirm";

// "Память": the "about" text, the memory notes, and the link to Claude Code's memory.

export interface MemoryNote {
  id: string;
  title: string;
  description: string;
  type: string;
  text: string;
}

interface MemoryInfo {
  about: string;
  notes: MemoryNote[];
  dir: string;
}

export const NOTE_TYPES: readonly [string, string][] = [
  ["user", "О пользователе"],
  ["feedback", "Как отвечать"],
  ["project", "Дела и проекты"],
  ["reference", "Ссылки и источники"],
];
const typeLabel = (t: string) => NOTE_TYPES.find(([id]) => id === t)?.[1] ?? t;

export const LINK_QUESTION =
  "Подключить память «Кавры» к Claude Code? В ~/.claude/CLAUDE.md добавятся две строки-ссылки на ~/.kavra/CLAUDE.md и ~/.kavra/memory/MEMORY.md. Отключить можно здесь же.";

const reread = () => queryClient.invalidateQueries({ queryKey: ["memory"] });

/** The note that a save sends, or null when title or text is blank. */
export function noteInput(draft: { id?: string; title: string; description: string; type: string; text: string }) {
  const title = draft.title.trim();
  const text = draft.text.trim();
  if (!title || !text) return null;
  return { ...(draft.id ? { id: draft.id } : {}), title, description: draft.description.trim() || title, type: draft.type, text };
}

function NoteEditor({ note, onDone }: { note: MemoryNote | null; onDone: () => void }) {
  const [draft, setDraft] = useState({ title: note?.title ?? "", description: note?.description ?? "", type: note?.type ?? "user", text: note?.text ?? "" });
  const [saving, setSaving] = useState(false);
  const save = async () => {
    const input = noteInput({ ...draft, id: note?.id });
    if (!input) {
      toast("Нужны заголовок и текст заметки", "error");
      return;
    }
    setSaving(true);
    try {
      await invoke("memory_save_note", { note: input });
      await reread();
      onDone();
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="note-editor flex flex-col gap-2 rounded-xl border border-line p-3">
      <input className="input" aria-label="Заголовок" placeholder="Заголовок — например, «Как ко мне обращаться»" value={draft.title} onChange={(e) => setDraft({ ...draft, title: e.target.value })} />
      <input
        className="input"
        aria-label="Описание"
        placeholder="Коротко, о чём заметка (строка в MEMORY.md)"
        value={draft.description}
        onChange={(e) => setDraft({ ...draft, description: e.target.value })}
      />
      <div className="flex flex-wrap gap-1" role="group" aria-label="Тип заметки">
        {NOTE_TYPES.map(([id, label]) => (
          <button key={id} type="button" aria-pressed={draft.type === id} className={`pill !h-8 ${draft.type === id ? "pill-on" : ""}`} onClick={() => setDraft({ ...draft, type: id })}>
            {label}
          </button>
        ))}
      </div>
      <textarea className="input min-h-[100px]" aria-label="Что запомнить" placeholder="Что запомнить" value={draft.text} onChange={(e) => setDraft({ ...draft, text: e.target.value })} />
      <div className="flex justify-end gap-2">
        <button type="button" className="btn btn-secondary btn-sm" onClick={onDone}>
          Отмена
        </button>
        <button type="button" className="btn btn-primary btn-sm" disabled={saving} onClick={() => void save()}>
          Сохранить
        </button>
      </div>
    </div>
  );
}

export function MemorySection() {
  const memory = useQuery({ queryKey: ["memory"], queryFn: () => invoke<MemoryInfo>("memory_get"), staleTime: Infinity, retry: false });
  const link = useQuery({ queryKey: ["claude-link"], queryFn: () => invoke<{ linked: boolean; path: string }>("claude_link_status"), staleTime: 0, retry: false });
  const [about, setAbout] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);

  if (memory.isError) return <PlaceError>Память недоступна: {errorText(memory.error)}</PlaceError>;
  const info = memory.data;
  const stored = info?.about ?? "";
  const notes = info?.notes ?? [];

  const saveAbout = async () => {
    try {
      await invoke("memory_set_about", { text: about ?? "" });
      toast("Сохранено в ~/.kavra/CLAUDE.md");
    } catch (e) {
      toast(errorText(e), "error");
    }
    setAbout(null);
    await reread();
  };

  const setLinked = async (enable: boolean) => {
    if (enable && !(await askConfirm(LINK_QUESTION, "Подключить"))) return;
    try {
      await invoke("claude_link", { enable });
    } catch (e) {
      toast(errorText(e), "error");
    }
    await link.refetch();
  };

  const remove = async (n: MemoryNote) => {
    if (!(await askConfirm(`Удалить заметку «${n.title}»?`, "Удалить"))) return;
    try {
      await invoke("memory_delete_note", { id: n.id });
    } catch (e) {
      toast(errorText(e), "error");
    }
    await reread();
  };

  return (
    <>
      <Group title="О себе и инструкции" hint="Файл ~/.kavra/CLAUDE.md — уходит модели в каждом чате: как к вам обращаться, чем занимаетесь, как отвечать.">
        <textarea
          className="input min-h-[140px] font-mono !text-[13px]"
          aria-label="О себе и инструкции"
          placeholder={"# О себе\nКак ко мне обращаться, чем занимаюсь, в каком стиле отвечать."}
          value={about ?? stored}
          onChange={(e) => setAbout(e.target.value)}
        />
        <div className="mt-2">
          <button type="button" className="btn btn-primary btn-sm" disabled={about === null || about === stored} onClick={() => void saveAbout()}>
            Сохранить
          </button>
        </div>
      </Group>
      <Group title="Заметки памяти" hint="Папка ~/.kavra/memory — по файлу на заметку и общий список MEMORY.md, в том же формате, что память Claude.">
        {notes.length === 0 && editing !== "new" && <p className="text-[13px] text-fg3">Пока пусто. Добавьте, что модели стоит помнить о вас.</p>}
        {notes.map((n) =>
          editing === n.id ? (
            <NoteEditor key={n.id} note={n} onDone={() => setEditing(null)} />
          ) : (
            <div key={n.id} className="note-row flex items-center gap-2 rounded-xl border border-line px-3 py-2" data-note={n.id}>
              <button type="button" className="min-w-0 flex-1 text-left" onClick={() => setEditing(n.id)}>
                <div className="truncate text-[14px] font-semibold">{n.title}</div>
                <div className="truncate text-[12px] text-fg3">{`${typeLabel(n.type)} · ${n.description}`}</div>
              </button>
              <button type="button" className="icon-btn" title="Удалить заметку" aria-label="Удалить заметку" onClick={() => void remove(n)}>
                <Trash2 size={16} />
              </button>
            </div>
          ),
        )}
        {editing === "new" ? (
          <NoteEditor note={null} onDone={() => setEditing(null)} />
        ) : (
          <div>
            <button type="button" className="btn btn-secondary btn-sm" onClick={() => setEditing("new")}>
              <Plus size={14} aria-hidden /> Добавить заметку
            </button>
          </div>
        )}
      </Group>
      <Group title="Claude и файлы">
        <Row
          title="Подключить к Claude Code"
          hint={
            link.data?.linked
              ? `Claude читает эту память: ссылки добавлены в ${link.data.path}`
              : "Claude Code будет видеть «о себе» и заметки «Кавры» (две строки-ссылки в ~/.claude/CLAUDE.md)"
          }
        >
          <Switch checked={link.data?.linked === true} label="Подключить к Claude Code" onChange={(v) => void setLinked(v)} />
        </Row>
        <Row title="Папка данных" hint={info?.dir || "~/.kavra"}>
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => void invoke("open_data_dir").catch((e: unknown) => toast(errorText(e), "error"))}>
            <FolderOpen size={14} aria-hidden /> Открыть
          </button>
        </Row>
      </Group>
    </>
  );
}
