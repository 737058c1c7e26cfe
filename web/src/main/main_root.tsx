import { ModelPicker } from "../models/picker";
import { useModelChoice } from "../models/use_catalogue";

// Until the window frame takes its place, the root can show a bare question line with the model
// picker in the header and in the composer: open the page with "?picker" to try it.

function PickerBench() {
  const choice = useModelChoice(null);
  const common = {
    models: choice.models,
    current: choice.model,
    onChange: choice.chooseModel,
    onConnect: () => {},
    loading: choice.catalogLoading,
  };
  return (
    <div className="flex h-full flex-col bg-bg text-fg">
      <header className="flex h-14 items-center border-b border-line px-4">
        <ModelPicker {...common} />
      </header>
      <div className="flex flex-1 items-end justify-center p-6">
        <div className="flex w-full max-w-2xl flex-col gap-2 rounded-2xl border border-line bg-surface p-3">
          <input
            autoFocus
            aria-label="Вопрос"
            placeholder="Спросите что-нибудь"
            className="bg-transparent px-1 text-[15px] outline-none placeholder:text-fg3"
          />
          <div className="flex items-center gap-2">
            <ModelPicker {...common} compact />
          </div>
        </div>
      </div>
    </div>
  );
}

/** The main window's root; the window frame takes its place. */
export function MainRoot() {
  const bench = typeof location !== "undefined" && new URLSearchParams(location.search).has("picker");
  return <div className="app-shell h-full">{bench && <PickerBench />}</div>;
}
