import { Fragment, useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { Check, ChevronDown } from "lucide-react";
import { Menu } from "./menu";

// A drop-down of the settings: a button showing the chosen entry and a list drawn by the theme,
// where a native <select> would open the system's own unstyled list. The keyboard works as on a
// native one: the arrows, Enter or Space open it; in the list the arrows, Home and End move,
// Enter or Space choose, Escape and Tab close; the focus stays on the button throughout.

export interface SelectOption {
  value: string;
  label: string;
  /** The heading of the group the entry belongs to; entries of a group stand together. */
  group?: string;
}

export interface SelectProps {
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  /** The control's accessible name. */
  label: string;
  className?: string;
  disabled?: boolean;
}

const LIST_MIN_WIDTH = 200;

export function Select({ value, options, onChange, label, className = "", disabled = false }: SelectProps) {
  const button = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [width, setWidth] = useState(LIST_MIN_WIDTH);
  const id = useId();
  const current = options.find((o) => o.value === value);

  const show = () => {
    if (disabled || options.length === 0) return;
    setActive(Math.max(0, options.findIndex((o) => o.value === value)));
    setWidth(Math.max(LIST_MIN_WIDTH, button.current?.offsetWidth ?? 0));
    setOpen(true);
  };
  const choose = (option: SelectOption | undefined) => {
    setOpen(false);
    if (option && option.value !== value) onChange(option.value);
  };

  useEffect(() => {
    if (open) document.getElementById(`${id}-${active}`)?.scrollIntoView?.({ block: "nearest" });
  }, [open, active, id]);

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (!open) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp" || e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        show();
      }
      return;
    }
    const last = options.length - 1;
    const moves: Record<string, () => number> = {
      ArrowDown: () => Math.min(last, active + 1),
      ArrowUp: () => Math.max(0, active - 1),
      Home: () => 0,
      End: () => last,
    };
    if (e.key in moves) {
      e.preventDefault();
      setActive(moves[e.key]());
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      choose(options[active]);
    } else if (e.key === "Tab") {
      setOpen(false);
    }
  };

  return (
    <>
      <button
        ref={button}
        type="button"
        role="combobox"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        aria-activedescendant={open ? `${id}-${active}` : undefined}
        disabled={disabled}
        className={`select-button input flex items-center justify-between gap-2 text-left ${className}`}
        onClick={() => (open ? setOpen(false) : show())}
        onKeyDown={onKeyDown}
      >
        <span className="truncate">{current?.label ?? ""}</span>
        <ChevronDown size={14} className="shrink-0 text-fg3" aria-hidden />
      </button>
      <Menu anchor={button} open={open} onClose={() => setOpen(false)} width={width} role="listbox" id={id} label={label}>
        {options.map((o, i) => (
          <Fragment key={`${o.group ?? ""}\u0000${o.value}`}>
            {o.group !== undefined && o.group !== options[i - 1]?.group && (
              <div role="presentation" className="select-group label-caps px-3 pt-2 pb-1">
                {o.group}
              </div>
            )}
            <div
              id={`${id}-${i}`}
              role="option"
              aria-selected={o.value === value}
              className={`menu-item cursor-default ${i === active ? "bg-muted" : ""}`}
              onMouseDown={(e) => e.preventDefault()}
              onMouseEnter={() => setActive(i)}
              onClick={() => choose(o)}
            >
              <span className="min-w-0 flex-1 truncate">{o.label}</span>
              {o.value === value && <Check size={14} className="shrink-0" aria-hidden />}
            </div>
          </Fragment>
        ))}
      </Menu>
    </>
  );
}
