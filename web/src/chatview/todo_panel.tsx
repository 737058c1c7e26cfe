import { useState } from "react";
import { ChevronDown, ChevronUp } from "lucide-react";
import { readString, STORAGE_KEYS, writeString } from "../lib/storage";
import { TodoList, type Todo } from "../steps/todo_list";

// The running answer's to-do list above the composer, open or closed by the user's last choice.

export const AUTO_OPEN_ITEMS = 6;
export const AUTO_OPEN_HEIGHT = 760;

/** The stored choice; without a valid one the panel opens for a short list in a tall window. */
export function todosOpenAtStart(count: number, windowHeight: number): boolean {
  const stored = readString(STORAGE_KEYS.todosOpen);
  if (stored === "1") return true;
  if (stored === "0") return false;
  return count <= AUTO_OPEN_ITEMS && windowHeight >= AUTO_OPEN_HEIGHT;
}

/** The item the closed panel names: the first in progress, else the first pending. */
export function currentTodo(todos: readonly Todo[], running: boolean): string {
  const now = todos.find((t) => t.status === "in_progress");
  if (now) return running && now.activeForm ? now.activeForm : now.content;
  return todos.find((t) => t.status === "pending")?.content ?? "";
}

export function TodoPanel({ todos, running, windowHeight }: { todos: Todo[]; running: boolean; windowHeight: number }) {
  const [open, setOpen] = useState(() => todosOpenAtStart(todos.length, windowHeight));
  const done = todos.filter((t) => t.status === "completed").length;
  const current = currentTodo(todos, running);
  const toggle = () => {
    writeString(STORAGE_KEYS.todosOpen, open ? "0" : "1");
    setOpen(!open);
  };
  return (
    <div className="todo-panel rounded-2xl border border-line bg-surface px-3 py-2" data-open={open ? "1" : "0"}>
      <button
        type="button"
        className="flex w-full items-center gap-2 text-left text-sm text-fg2"
        title={open ? "Свернуть задачи" : "Показать задачи"}
        aria-expanded={open}
        onClick={toggle}
      >
        <span className="font-semibold text-fg">
          Задачи · {done} из {todos.length}
        </span>
        {!open && current && <span className="min-w-0 flex-1 truncate">· {current}</span>}
        <span className="ml-auto">{open ? <ChevronDown size={14} /> : <ChevronUp size={14} />}</span>
      </button>
      {open && (
        <div className="mt-2 max-h-48 overflow-y-auto">
          <TodoList todos={todos} running={running} />
        </div>
      )}
    </div>
  );
}
