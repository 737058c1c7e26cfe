import type { Scenario } from "../mock_bridge";

// The about text, two memory notes and the Claude Code link, kept for the page's life.

let about = "# О себе\nМеня зовут Анна, я веду проекты на TypeScript.";
let notes = [
  { id: "n1", title: "Как ко мне обращаться", description: "На «ты», по имени", type: "user", text: "Обращайся ко мне на «ты»." },
  { id: "n2", title: "Стиль ответов", description: "Коротко и по делу", type: "feedback", text: "Отвечай коротко, без вступлений." },
];
let linked = false;
let next = 3;

export const memoryScenario: Scenario = {
  memory_get: () => ({ about, notes: notes.map((n) => ({ ...n })), dir: "/home/user/.kavra" }),
  memory_set_about: (args: { text: string }) => {
    about = args.text;
    return null;
  },
  memory_save_note: (args: { note: { id?: string; title: string; description: string; type: string; text: string } }) => {
    const n = args.note;
    if (n.id) notes = notes.map((x) => (x.id === n.id ? { ...x, ...n, id: x.id } : x));
    else notes = [...notes, { ...n, id: `n${next++}` }];
    return null;
  },
  memory_delete_note: (args: { id: string }) => {
    notes = notes.filter((n) => n.id !== args.id);
    return null;
  },
  claude_link: (args: { enable: boolean }) => {
    linked = args.enable === true;
    return null;
  },
  claude_link_status: () => ({ linked, path: "/home/user/.claude/CLAUDE.md" }),
  open_data_dir: { value: null },
};
