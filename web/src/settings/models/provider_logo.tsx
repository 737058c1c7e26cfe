import { providerMark, type ProviderAddress } from "../../models/templates";

// A provider's mark: its template's monogram on the template's colour, else its initial.

export function ProviderLogo({ provider }: { provider: ProviderAddress }) {
  const { mark, color } = providerMark(provider);
  return (
    <span
      aria-hidden
      className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-lg text-[12px] font-bold ${color ? "text-white" : "bg-strong text-fg"}`}
      style={color ? { background: color } : undefined}
    >
      {mark}
    </span>
  );
}
