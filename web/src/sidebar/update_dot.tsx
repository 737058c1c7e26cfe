import { patchSettings } from "../lib/settings";
import { useUpdateState } from "./update_store";

/**
 * The chat header's dot for an update in progress or ready; nothing otherwise. The frame shows it
 * while the sidebar is hidden; a click brings the sidebar back (`onShow`, else the setting).
 */
export function UpdateDot({ onShow }: { onShow?: () => void } = {}) {
  const state = useUpdateState();
  if (!state) return null;
  // The same words in every state: the dot only says there is something to install.
  const name = `Доступно «Кавра» ${state.version ?? ""}`;
  return (
    <button
      type="button"
      className="update-dot icon-btn !size-7"
      title={`${name} — обновить`}
      aria-label={name}
      onClick={() => (onShow ? onShow() : patchSettings({ sidebar: true }))}
    >
      <span className="size-2.5 rounded-full bg-spark" />
    </button>
  );
}
