import { Check, Circle, Loader2 } from "lucide-react";
import { isObject } from "./words";

// The agent's to-do list: done items struck through, the one in progress in bold.

export interface Todo {
  content: string;
  status: string;
  activeForm?: string;
}

/** The well-formed items of a to-do list value; anything else is dropped. */
export function todosOf(value: unknown): Todo[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((t) => isObject(t) && typeof t.content === "string")
    .map((t) => ({
      content: t.content as string,
      status: typeof t.status === "string" ? t.status : "pending",
      activeForm: typeof t.activeForm === "string" ? t.activeForm : undefined,
    }));
}

export function TodoList({ todos, running }: { todos: Todo[]; running: boolean }) {
  return (
    <ul className="flex flex-col gap-1 text-sm" data-testid="todo-list">
      {todos.map((t, i) => {
        const done = t.status === "completed";
        const now = t.status === "in_progress";
        return (
          <li key={i} className={`flex items-start gap-2 ${done ? "text-fg3 line-through" : now ? "font-semibold text-fg" : "text-body"}`}>
            <span className="mt-0.5 flex w-4 shrink-0 justify-center">
              {done ? (
                <Check size={14} />
              ) : now && running ? (
                <Loader2 size={14} className="animate-spin" />
              ) : (
                <Circle size={10} className={now ? "mt-0.5 fill-current" : "mt-0.5"} />
              )}
            </span>
            <span>{now && running && t.activeForm ? t.activeForm : t.content}</span>
          </li>
        );
      })}
    </ul>
  );
}
