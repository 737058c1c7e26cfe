import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import { Brain, Check, ChevronDown, Ear, FileText, Image, Languages, MessageSquare, Search, Star, Video, Volume2, type LucideIcon } from "lucide-react";
import { appApi } from "../lib/api";
import { useAuth } from "../lib/auth";
import { meQuery } from "../lib/query";
import { useSettings } from "../lib/settings";
import { Menu } from "../ui/menu";
import { toast } from "../ui/toast";
import {
  billingApplies,
  priceText,
  serviceAbilities,
  shortPriceText,
  SERVICE_SOURCE,
  UNPRICED_TOAST,
  type ModelEntry,
} from "./catalogue";
import { FAVORITES_TAB, firstTab, moveHighlight, pickerRows, pickerSections, pickerTabs, tabsShown } from "./picker_list";
import { templateById } from "./templates";
import { toggleFavorite } from "./use_catalogue";
import "./picker.css";

// The model picker: a large button in the chat header or a compact pill in the composer, both
// opening one searchable list of the models offered, grouped by source and vendor, with prices,
// abilities, favourites and a card describing the highlighted model.

export const PICKER_WIDTH = 440;
const FOCUS_DELAY_MS = 40;

export interface ModelPickerProps {
  models: ModelEntry[];
  current: ModelEntry | null;
  onChange: (entry: ModelEntry) => void;
  /** Opens the model settings. */
  onConnect: () => void;
  /** Every increase opens the list. */
  openCounter?: number;
  compact?: boolean;
  /** While the catalogue loads an empty list is not yet "no models". */
  loading?: boolean;
}

/** The service model's tag, else the provider's name. */
function sourceTag(entry: ModelEntry): string | null {
  if (entry.source === SERVICE_SOURCE) return entry.service?.tag || null;
  return entry.sourceName || null;
}

function AppMark({ size = 16 }: { size?: number }) {
  return (
    <span
      aria-hidden
      className="inline-flex shrink-0 items-center justify-center rounded-md bg-inverse font-display text-on-inverse"
      style={{ width: size, height: size, fontSize: size * 0.55 }}
    >
      К
    </span>
  );
}

function ProviderMark({ logo, size = 16 }: { logo: string | null; size?: number }) {
  const t = templateById(logo);
  if (!t) return null;
  return (
    <span
      aria-hidden
      className="inline-flex shrink-0 items-center justify-center rounded-md font-semibold text-white"
      style={{ width: size, height: size, fontSize: size * 0.5, background: t.logo.color }}
    >
      {t.logo.mark}
    </span>
  );
}

const ABILITY_ICONS: Record<string, LucideIcon> = {
  картинки: Image,
  видео: Video,
  слышит: Ear,
  голос: Volume2,
  "рассуждения вкл/выкл": Brain,
  рассуждает: Brain,
  "PDF и Office": FileText,
  перевод: Languages,
  чат: MessageSquare,
};

/** Ability chips: the first two with their short word, the rest as marks whose tooltip is the word. */
function Abilities({ entry, withSearch = false, full = false }: { entry: ModelEntry; withSearch?: boolean; full?: boolean }) {
  const chips: ReactNode[] = [];
  if (entry.source === SERVICE_SOURCE) {
    const list = serviceAbilities(entry.service?.caps);
    list.forEach((a, i) =>
      chips.push(
        full || i < 2 ? (
          <span key={a.word} className="picker-chip" title={a.word}>
            {full ? a.word : a.short}
          </span>
        ) : (
          <span key={a.word} className="picker-chip picker-chip-dot" title={a.word} aria-label={a.word}>
            {(() => {
              const Icon = ABILITY_ICONS[a.word] ?? MessageSquare;
              return <Icon size={11} />;
            })()}
          </span>
        ),
      ),
    );
  } else {
    if (entry.vision) chips.push(<span key="vision" className="picker-chip">картинки</span>);
    if (entry.id !== entry.label) chips.push(<span key="id" className="picker-chip font-mono">{entry.id}</span>);
    chips.push(<span key="own" className="picker-chip">свой ключ</span>);
  }
  if (withSearch && entry.webSearch) chips.push(<span key="search" className="picker-chip">поиск в интернете</span>);
  return <span className="flex min-w-0 flex-wrap items-center gap-1">{chips}</span>;
}

function rowTitle(entry: ModelEntry): string {
  if (entry.source !== SERVICE_SOURCE) return `${entry.sourceName} · ${entry.id}`;
  return [priceText(entry.service?.price), entry.hint].filter(Boolean).join("\n");
}

function Card({ entry }: { entry: ModelEntry }) {
  const service = entry.source === SERVICE_SOURCE;
  return (
    <div className="picker-card" data-testid="picker-card">
      <div className="flex items-baseline gap-2">
        <span className="font-semibold text-fg">{entry.label}</span>
        <span className="truncate text-xs text-fg3">{service ? (entry.vendor ?? "") : entry.sourceName}</span>
      </div>
      <div className="text-xs text-fg2">
        {service ? priceText(entry.service?.price) : `${entry.id} · свой ключ: цены — у провайдера`}
      </div>
      <Abilities entry={entry} withSearch full />
      {entry.hint && <div className="line-clamp-2 text-xs text-fg3">{entry.hint}</div>}
    </div>
  );
}

export function ModelPicker({ models, current, onChange, onConnect, openCounter = 0, compact = false, loading = false }: ModelPickerProps) {
  const anchor = useRef<HTMLButtonElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [tab, setTab] = useState<string>(SERVICE_SOURCE);
  const [highlight, setHighlight] = useState(-1);
  const { favorites } = useSettings();
  const auth = useAuth();
  const me = useQuery(meQuery(auth.signedIn)).data as { role?: string | null; billing_free?: boolean | null } | null | undefined;
  const billing = auth.signedIn && billingApplies(me ?? null);

  const tabs = useMemo(() => pickerTabs(models, favorites), [models, favorites]);
  const showTabs = tabsShown(tabs, search);
  const activeTab = showTabs && tabs.some((t) => t.id === tab) ? tab : firstTab(tabs, current);
  const rows = useMemo(() => pickerRows(models, search, activeTab, favorites), [models, search, activeTab, favorites]);
  const sections = useMemo(() => pickerSections(rows, search, activeTab), [rows, search, activeTab]);
  const ordered = useMemo(() => sections.flatMap((s) => s.rows), [sections]);
  const priceColumn = rows.some((m) => m.source === SERVICE_SOURCE && (!!m.service?.price || billing));

  const show = () => {
    setSearch("");
    setHighlight(-1);
    setTab(firstTab(tabs, current));
    setOpen(true);
  };

  const lastCounter = useRef(openCounter);
  useEffect(() => {
    if (openCounter > lastCounter.current) show();
    lastCounter.current = openCounter;
    // Only a new count opens the list.
  }, [openCounter]);

  useEffect(() => {
    if (!open) return;
    const timer = setTimeout(() => {
      searchRef.current?.focus();
      listRef.current?.querySelector<HTMLElement>("[data-current='true']")?.scrollIntoView({ block: "center" });
    }, FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [open]);

  useEffect(() => setHighlight(-1), [search, tab]);

  useEffect(() => {
    if (highlight < 0) return;
    listRef.current?.querySelector<HTMLElement>(`[data-index='${highlight}']`)?.scrollIntoView({ block: "nearest" });
  }, [highlight]);

  const unpriced = (m: ModelEntry) => billing && m.source === SERVICE_SOURCE && !m.service?.price;

  const choose = (m: ModelEntry) => {
    if (unpriced(m)) {
      toast(UNPRICED_TOAST);
      return;
    }
    setOpen(false);
    onChange(m);
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => moveHighlight(h, e.key as "ArrowDown" | "ArrowUp", ordered.length));
    } else if (e.key === "Enter") {
      e.preventDefault();
      const m = ordered[highlight] ?? ordered[0];
      if (m) choose(m);
    }
  };

  // Until the catalogue has answered there is nothing to show: an empty frame reading «Модель»
  // would stand there a moment and then give way to the offer to connect models.
  if (loading && !current) return null;
  const noModels = !loading && !current && models.length === 0;
  if (noModels) {
    if (compact) return null;
    return (
      <button type="button" className="pill" onClick={onConnect}>
        Подключить модели
      </button>
    );
  }

  const label = current?.label ?? "Модель";
  const tag = current ? sourceTag(current) : null;
  const carded = ordered[highlight] ?? current;
  let index = 0;

  return (
    <>
      {compact ? (
        <button
          ref={anchor}
          type="button"
          className="pill max-w-56"
          data-testid="model-pill"
          title={`Модель: ${label}${tag ? ` · ${tag}` : ""}`}
          aria-expanded={open}
          onClick={() => (open ? setOpen(false) : show())}
        >
          <span className="truncate">{label}</span>
          <ChevronDown size={14} className="shrink-0" />
        </button>
      ) : (
        <button
          ref={anchor}
          type="button"
          className="picker-button"
          data-testid="model-button"
          title="Выбрать модель"
          aria-expanded={open}
          onClick={() => (open ? setOpen(false) : show())}
        >
          <span className="truncate font-display text-[15px] text-fg">{label}</span>
          {tag && <span className="picker-button-tag">{tag}</span>}
          <ChevronDown size={16} className="shrink-0 text-fg3" />
        </button>
      )}
      <Menu
        anchor={anchor}
        open={open}
        onClose={() => setOpen(false)}
        placement={compact ? "top-start" : "bottom-start"}
        width={PICKER_WIDTH}
        className="picker-panel"
      >
        <div className="flex flex-col" style={{ maxHeight: "min(600px, 78vh)" }} data-testid="model-picker">
          <label className="picker-search">
            <Search size={15} className="shrink-0 text-fg3" />
            <input
              ref={searchRef}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              onKeyDown={onKey}
              placeholder="Найти модель: qwen, deepseek, kimi…"
              className="min-w-0 flex-1 bg-transparent text-sm text-fg outline-none placeholder:text-fg3"
            />
          </label>
          {showTabs && (
            <div className="picker-tabs" role="tablist">
              {tabs.map((t) => (
                <button
                  key={t.id}
                  type="button"
                  role="tab"
                  aria-selected={t.id === activeTab}
                  className="picker-tab"
                  onClick={() => setTab(t.id)}
                >
                  {t.id === FAVORITES_TAB ? (
                    <Star size={13} className="shrink-0" />
                  ) : t.id === SERVICE_SOURCE ? (
                    <AppMark size={14} />
                  ) : (
                    <ProviderMark logo={t.logo} size={14} />
                  )}
                  <span>{t.name}</span>
                  <span className="text-fg3">{t.count}</span>
                </button>
              ))}
            </div>
          )}
          <div ref={listRef} className="min-h-0 flex-1 overflow-y-auto py-1" role="listbox">
            {ordered.length === 0 && (
              <div className="px-3 py-6 text-center text-sm text-fg3">
                {activeTab === FAVORITES_TAB && !search.trim() ? "Отметьте модели звёздочкой — они будут здесь" : "Нет подходящих моделей"}
              </div>
            )}
            {sections.map((s) => (
              <div key={s.title ?? ""}>
                {s.title && <div className="picker-section">{s.title}</div>}
                {s.rows.map((m) => {
                  const i = index++;
                  const fav = favorites.includes(m.key);
                  const isCurrent = current?.key === m.key;
                  const showPrice = m.source === SERVICE_SOURCE && (!!m.service?.price || billing);
                  const serviceTag = m.source === SERVICE_SOURCE ? m.service?.tag : null;
                  return (
                    <div
                      key={`${s.title}-${m.key}`}
                      role="option"
                      aria-selected={isCurrent}
                      data-index={i}
                      data-key={m.key}
                      data-current={isCurrent ? "true" : undefined}
                      data-highlighted={i === highlight ? "true" : undefined}
                      title={rowTitle(m)}
                      className={`picker-row ${i === highlight ? "picker-row-on" : ""} ${unpriced(m) ? "opacity-45" : ""}`}
                      onMouseEnter={() => setHighlight(i)}
                      onClick={() => choose(m)}
                    >
                      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
                        <div className="flex min-w-0 items-center gap-1.5">
                          <span className="truncate text-sm font-semibold text-fg">{m.label}</span>
                          {isCurrent && <Check size={14} className="shrink-0 text-spark-ink" aria-label="выбрана" />}
                          {serviceTag && (
                            <span className={`picker-tag ${serviceTag.includes("рекомендуем") ? "picker-tag-hot" : ""}`}>
                              {serviceTag.includes("рекомендуем") && <Star size={10} className="fill-current" />}
                              {serviceTag}
                            </span>
                          )}
                        </div>
                        <Abilities entry={m} />
                      </div>
                      <button
                        type="button"
                        className={`picker-star ${fav ? "picker-star-on" : ""}`}
                        title={fav ? "Убрать из избранного" : "В избранное"}
                        aria-label={fav ? "Убрать из избранного" : "В избранное"}
                        onClick={(e) => {
                          e.stopPropagation();
                          toggleFavorite(m.key);
                        }}
                      >
                        <Star size={14} className={fav ? "fill-current" : ""} />
                      </button>
                      {priceColumn && (
                        <span className="w-20 shrink-0 text-right text-xs tabular-nums text-fg2">
                          {showPrice ? shortPriceText(m.service?.price) : ""}
                        </span>
                      )}
                    </div>
                  );
                })}
              </div>
            ))}
          </div>
          <div className="picker-footer">
            {rows.some((m) => m.source === SERVICE_SOURCE) && (
              <button type="button" className="picker-link" onClick={() => void appApi.openSite("/models").catch(() => {})}>
                Каталог всех моделей →
              </button>
            )}
            <button
              type="button"
              className="picker-link ml-auto"
              onClick={() => {
                setOpen(false);
                onConnect();
              }}
            >
              Подключить свой ключ
            </button>
          </div>
          {carded && <Card entry={carded} />}
        </div>
      </Menu>
    </>
  );
}
