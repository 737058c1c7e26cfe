import type { ReactNode } from "react";
import { Loader2 } from "lucide-react";

// The pieces every settings section is built of: titled groups of rows, and the controls on the
// right of a row. Group headings and row titles carry their title in `data-setting-title`, which
// the search looks for to scroll to and flash.

export function Group({ title, hint, children, className = "" }: { title: string; hint?: ReactNode; children?: ReactNode; className?: string }) {
  return (
    <section className={`setting-group mb-7 ${className}`}>
      <h3 className="label-caps mb-1" data-setting-title={title}>
        {title}
      </h3>
      {hint && <p className="mb-2 text-[13px] leading-snug text-fg3">{hint}</p>}
      <div className="flex flex-col gap-1">{children}</div>
    </section>
  );
}

export function Row({
  title,
  hint,
  hintError = false,
  children,
  className = "",
}: {
  title: ReactNode;
  hint?: ReactNode;
  hintError?: boolean;
  children?: ReactNode;
  className?: string;
}) {
  return (
    <div className={`setting-row flex items-center gap-4 rounded-xl py-2 ${className}`}>
      <div className="min-w-0 flex-1">
        <div className="text-[14px] font-semibold text-fg" data-setting-title={typeof title === "string" ? title : undefined}>
          {title}
        </div>
        {hint && <div className={`setting-hint mt-0.5 text-[13px] leading-snug ${hintError ? "text-del-ink" : "text-fg3"}`}>{hint}</div>}
      </div>
      {children !== undefined && <div className="flex shrink-0 items-center gap-2">{children}</div>}
    </div>
  );
}

export function Switch({ checked, label, onChange, disabled = false }: { checked: boolean; label: string; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      title={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`switch relative inline-flex h-6 w-10 shrink-0 items-center rounded-full transition-colors disabled:opacity-40 ${checked ? "bg-inverse" : "bg-strong"}`}
    >
      <span className={`absolute h-5 w-5 rounded-full bg-surface shadow-soft transition-transform ${checked ? "translate-x-[18px]" : "translate-x-[2px]"}`} />
    </button>
  );
}

export function Segmented<T extends string>({
  value,
  options,
  onChange,
  label,
}: {
  value: T;
  options: readonly { value: T; label: string }[];
  onChange: (v: T) => void;
  label?: string;
}) {
  return (
    <div role="group" aria-label={label} className="segmented inline-flex flex-wrap gap-1 rounded-full border border-line p-0.5">
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          aria-pressed={o.value === value}
          onClick={() => onChange(o.value)}
          className={`h-8 rounded-full px-3 text-[13px] font-semibold ${o.value === value ? "bg-strong text-fg" : "text-fg2"}`}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

/** A stepper between bounds; each step is rounded to hundredths. */
export function Stepper({
  value,
  min,
  max,
  step,
  label,
  show,
  onChange,
}: {
  value: number;
  min: number;
  max: number;
  step: number;
  label?: string;
  show: (v: number) => string;
  onChange: (v: number) => void;
}) {
  const to = (v: number) => onChange(Math.round(Math.min(max, Math.max(min, v)) * 100) / 100);
  return (
    <div role="group" aria-label={label} className="stepper inline-flex items-center gap-1">
      <button type="button" className="btn btn-secondary btn-sm w-9 px-0" aria-label="Меньше" title="Меньше" disabled={value <= min + 1e-9} onClick={() => to(value - step)}>
        −
      </button>
      <span className="stepper-value min-w-[3.5rem] text-center text-[13px] font-semibold tabular-nums">{show(value)}</span>
      <button type="button" className="btn btn-secondary btn-sm w-9 px-0" aria-label="Больше" title="Больше" disabled={value >= max - 1e-9} onClick={() => to(value + step)}>
        +
      </button>
    </div>
  );
}

export function Spinner({ size = 14 }: { size?: number }) {
  return <Loader2 size={size} className="animate-spin" aria-hidden />;
}

/** An error shown in place of a list. */
export function PlaceError({ children }: { children: ReactNode }) {
  return <p className="place-error selectable text-[13px] text-del-ink">{children}</p>;
}

export function Muted({ children }: { children: ReactNode }) {
  return <p className="text-[13px] text-fg3">{children}</p>;
}
