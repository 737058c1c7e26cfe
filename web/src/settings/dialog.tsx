import { Fragment, useEffect, useMemo, useRef, useState } from "react";
import { Search, X } from "lucide-react";
import { provideSettingsDialog, type SettingsRequest } from "../frame/settings_seam";
import { Overlay } from "../ui/overlay";
import { searchSettings, sectionLabel, SECTIONS, type SearchEntry } from "./search";
import { SECTION_VIEWS } from "./sections";

// The settings dialog: the navigation column with the search, and the section on the right.

export const FLASH_TRIES = 15;
export const FLASH_EVERY_MS = 100;
export const FLASH_MS = 1900;
interface Picked {
  hit: SearchEntry;
  /** Raised on every pick, so that picking the same hit again flashes it again. */
  n: number;
}

const hitKey = (h: SearchEntry) => `${h.kind}:${h.section}:${h.title}`;

function flashRow(el: Element): () => void {
  const row = el.closest(".setting-row") ?? el.closest(".setting-group") ?? el;
  row.scrollIntoView?.({ behavior: "smooth", block: "center" });
  row.classList.remove("setting-flash");
  // A reflow between removing and adding restarts the animation.
  void (row as HTMLElement).offsetWidth;
  row.classList.add("setting-flash");
  const t = setTimeout(() => row.classList.remove("setting-flash"), FLASH_MS);
  return () => clearTimeout(t);
}

export function SettingsDialog({ request, onClose, folder = null }: { request: SettingsRequest; onClose: () => void; folder?: string | null }) {
  const [section, setSection] = useState(request.section || "general");
  const [adding, setAdding] = useState(request.adding);
  const [query, setQuery] = useState("");
  const [picked, setPicked] = useState<Picked | null>(null);
  const content = useRef<HTMLDivElement>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const hits = useMemo(() => searchSettings(query), [query]);

  // Reopening with another section switches to it.
  useEffect(() => {
    setSection(SECTIONS.some((s) => s.id === request.section) ? request.section : "general");
    setAdding(request.adding);
  }, [request]);

  // A picked row is looked for until the section has drawn it; a row that never comes is given up.
  useEffect(() => {
    if (!picked) return;
    const { hit } = picked;
    if (hit.kind === "section") {
      content.current?.scrollTo?.({ top: 0 });
      return;
    }
    let tries = 0;
    let stopFlash: (() => void) | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const look = () => {
      tries++;
      const box = content.current;
      const el = [...(box?.querySelectorAll<HTMLElement>("[data-setting-title]") ?? [])].find((e) => e.dataset.settingTitle === hit.title);
      if (el) {
        stopFlash = flashRow(el);
        return;
      }
      if (tries < FLASH_TRIES) timer = setTimeout(look, FLASH_EVERY_MS);
    };
    timer = setTimeout(look, FLASH_EVERY_MS);
    return () => {
      if (timer) clearTimeout(timer);
      stopFlash?.();
    };
  }, [picked]);

  const pick = (hit: SearchEntry) => {
    setSection(hit.section);
    setAdding(false);
    setPicked((p) => ({ hit, n: (p?.n ?? 0) + 1 }));
  };

  const openSection = (id: string) => {
    setSection(id);
    setAdding(false);
  };

  const View = SECTION_VIEWS[section];
  const label = sectionLabel(section);

  // Escape closes the settings once nothing inside took the key (the search field clears itself
  // first, a provider editor opened from here closes alone).
  return (
    <Overlay
      onClose={onClose}
      label="Настройки"
      className="settings-overlay items-center p-4"
      panelClassName="settings-dialog h-full max-h-[720px] max-w-[920px] overflow-hidden"
    >
      <nav className="settings-nav flex w-[232px] shrink-0 flex-col border-r border-line bg-side">
        <div className="px-4 pb-2 pt-4">
          <h2 className="mb-3 font-display text-[15px]">Настройки</h2>
          <div className="relative">
            <Search size={15} className="pointer-events-none absolute left-2.5 top-1/2 -translate-y-1/2 text-fg3" aria-hidden />
            <input
              ref={searchField}
              className="input settings-search !min-h-9 !rounded-xl !py-1.5 !pl-8 !pr-8 !text-[13px]"
              placeholder="Найти настройку"
              aria-label="Найти настройку"
              value={query}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && hits[0]) {
                  e.preventDefault();
                  pick(hits[0]);
                } else if (e.key === "Escape" && query) {
                  e.preventDefault();
                  setQuery("");
                }
              }}
            />
            {query && (
              <button
                type="button"
                className="absolute right-1.5 top-1/2 -translate-y-1/2 rounded-md p-1 text-fg3 hover:text-fg"
                title="Очистить поиск"
                aria-label="Очистить поиск"
                onClick={() => {
                  setQuery("");
                  searchField.current?.focus();
                }}
              >
                <X size={14} />
              </button>
            )}
          </div>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-3">
          {query.trim() ? (
            hits.length === 0 ? (
              <p className="px-2 py-2 text-[13px] text-fg3">Ничего не нашлось</p>
            ) : (
              <ul className="settings-hits flex flex-col gap-0.5" aria-label="Найдено">
                {hits.map((h) => {
                  const current = picked && hitKey(picked.hit) === hitKey(h) && picked.hit.section === section;
                  return (
                    <li key={hitKey(h)}>
                      <button
                        type="button"
                        className={`settings-hit flex w-full flex-col items-start rounded-lg px-2 py-1.5 text-left ${current ? "bg-strong" : "hover:bg-soft"}`}
                        data-picked={current ? "" : undefined}
                        onClick={() => pick(h)}
                      >
                        <span className="text-[13px] font-semibold text-fg">{h.title}</span>
                        {h.kind !== "section" && <span className="text-[11px] text-fg3">{sectionLabel(h.section)}</span>}
                      </button>
                    </li>
                  );
                })}
              </ul>
            )
          ) : (
            <ul className="settings-sections flex flex-col gap-0.5">
              {SECTIONS.map((s, i) => {
                const prev = SECTIONS[i - 1];
                const heading = s.group !== null && s.group !== prev?.group;
                const divider = s.group === null;
                return (
                  <Fragment key={s.id}>
                    {heading && <li className="label-caps px-2 pb-1 pt-3">{s.group}</li>}
                    {divider && <li className="my-2 border-t border-line" role="separator" />}
                    <li>
                      <button
                        type="button"
                        data-section={s.id}
                        aria-current={s.id === section ? "page" : undefined}
                        onClick={() => openSection(s.id)}
                        className={`w-full rounded-lg px-2 py-1.5 text-left text-[13px] font-semibold ${s.id === section ? "bg-strong text-fg" : "text-fg2 hover:bg-soft"}`}
                      >
                        {s.label}
                      </button>
                    </li>
                  </Fragment>
                );
              })}
            </ul>
          )}
        </div>
      </nav>
      <div className="flex min-w-0 flex-1 flex-col">
        <div className="flex items-center gap-3 px-7 pb-2 pt-4">
          <h2 className="settings-heading flex-1 font-display text-lg">{label}</h2>
          <button type="button" className="icon-btn" title="Закрыть" aria-label="Закрыть" onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        <div ref={content} className="settings-content min-h-0 flex-1 overflow-y-auto px-7 pb-8 pt-2" data-section={section}>
          {View ? <View key={section} adding={adding} folder={folder} openSection={openSection} /> : null}
        </div>
      </div>
    </Overlay>
  );
}

/** Hands the dialog to the frame. */
export function installSettingsDialog(): void {
  provideSettingsDialog(SettingsDialog);
}
