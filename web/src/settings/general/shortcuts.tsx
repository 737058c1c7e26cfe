import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { DEFAULT_KEYBINDINGS, effectiveKeys, keyCapture, keyComboOf, keysLabel } from "../../frame/keys";
import { setKeybinding, useSettings } from "../../lib/settings";
import { appInfoQuery } from "../app_info";
import type { SectionProps } from "../section";
import { Group, Row } from "../ui";
import { QUICK_LABEL_FALLBACK } from "./general";

// "Горячие клавиши": every shortcut of the window with its keys, and assigning new ones by pressing them.

export const NEED_MODIFIER = "Нужен ⌘, Ctrl или ⌥ вместе с клавишей";
export const CAPTURE_HINT = "Нажмите сочетание · Esc — отмена · Backspace — без клавиш";

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "OS"]);

type KeyPress = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

export type CaptureStep =
  | { kind: "cancel" }
  | { kind: "ignore" }
  | { kind: "refuse"; text: string }
  | { kind: "store"; keys: string };

/** What one key press does while the shortcut `id` waits for its new combination. */
export function captureStep(e: KeyPress, id: string, keybindings: Readonly<Record<string, string>>, mac?: boolean): CaptureStep {
  if (e.key === "Escape") return { kind: "cancel" };
  if ((e.key === "Backspace" || e.key === "Delete") && !e.ctrlKey && !e.altKey && !e.metaKey) return { kind: "store", keys: "" };
  if (MODIFIER_KEYS.has(e.key)) return { kind: "ignore" };
  const combo = keyComboOf(e, mac);
  if (!combo) return { kind: "refuse", text: NEED_MODIFIER };
  const other = DEFAULT_KEYBINDINGS.find((b) => b.id !== id && effectiveKeys(b.id, keybindings) === combo);
  if (other) return { kind: "refuse", text: `Уже занято: ${other.label}` };
  return { kind: "store", keys: combo };
}

const FIXED: readonly [string, string][] = [
  ["Отправить вопрос", "Enter"],
  ["Новая строка", "Shift+Enter"],
  ["Меню команд и навыков", "/ в начале поля"],
  ["Файл в чат", "@ в поле ввода"],
  ["Запрос разрешения: выполнить / в этом чате / отклонить", "1 · 2 · 3"],
];

const keysChip = "rounded-md border border-line px-2 py-0.5 font-mono text-[12px] text-fg2";

/** The quick-question keys as the program holds them: they are set in «Общие», not here. */
function QuickQuestionRow({ openSection }: { openSection: (id: string) => void }) {
  const app = useQuery(appInfoQuery()).data;
  const on = app ? app.shortcut : true;
  const hint = app?.shortcutProblem
    ? `Выключен: ${app.shortcutProblem}`
    : on
      ? "Сочетание меняется в разделе «Общие»"
      : "Включается в разделе «Общие»";
  return (
    <Row title="Быстрый вопрос поверх других окон" hint={hint} hintError={!!app?.shortcutProblem}>
      <button type="button" className="btn btn-ghost btn-sm" aria-label="Изменить в разделе «Общие»" onClick={() => openSection("general")}>
        Изменить
      </button>
      <span className={`quick-keys ${keysChip}`}>{on ? app?.shortcutLabel || QUICK_LABEL_FALLBACK : "Выключено"}</span>
    </Row>
  );
}

export function ShortcutsSection({ openSection }: SectionProps) {
  const s = useSettings();
  const [capturing, setCapturing] = useState<string | null>(null);
  const [refusal, setRefusal] = useState("");

  // The next key press anywhere in the window belongs to the capture, and goes nowhere else.
  useEffect(() => {
    if (!capturing) return;
    keyCapture.active = true;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      e.stopImmediatePropagation();
      const step = captureStep(e, capturing, s.keybindings);
      if (step.kind === "ignore") return;
      if (step.kind === "refuse") {
        setRefusal(step.text);
        return;
      }
      if (step.kind === "store") setKeybinding(capturing, step.keys);
      setCapturing(null);
      setRefusal("");
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      keyCapture.active = false;
      window.removeEventListener("keydown", onKey, true);
    };
  }, [capturing, s.keybindings]);

  return (
    <>
      <Group title="Команды" hint="Нажмите на сочетание, чтобы назначить своё.">
        {DEFAULT_KEYBINDINGS.map((b) => {
          const active = capturing === b.id;
          const own = Object.prototype.hasOwnProperty.call(s.keybindings, b.id);
          return (
            <Row
              key={b.id}
              title={b.label}
              hint={active ? (refusal || CAPTURE_HINT) : undefined}
              hintError={active && refusal !== ""}
            >
              {own && capturing === null && (
                <button type="button" className="btn btn-ghost btn-sm" title="Вернуть клавиши по умолчанию" onClick={() => setKeybinding(b.id, null)}>
                  Сбросить
                </button>
              )}
              <button
                type="button"
                className={`keys-button btn btn-secondary btn-sm min-w-[6rem] font-mono ${active ? "border-line-strong" : ""}`}
                data-binding={b.id}
                aria-label={`Сочетание: ${b.label}`}
                onClick={() => {
                  setRefusal("");
                  setCapturing(active ? null : b.id);
                }}
              >
                {active ? "…" : keysLabel(effectiveKeys(b.id, s.keybindings))}
              </button>
            </Row>
          );
        })}
      </Group>
      <Group title="Поле ввода и запросы">
        <QuickQuestionRow openSection={openSection} />
        {FIXED.map(([title, keys]) => (
          <Row key={title} title={title}>
            <span className={keysChip}>{keys}</span>
          </Row>
        ))}
      </Group>
    </>
  );
}
