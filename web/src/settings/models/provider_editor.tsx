import { useEffect, useMemo, useRef, useState } from "react";
import { ArrowLeft, Plus, Trash2, X } from "lucide-react";
import { appApi, providerApi } from "../../lib/api";
import { errorText } from "../../lib/invoke";
import { queryClient, queryKeys } from "../../lib/query";
import type { ProviderModel } from "../../models/catalogue";
import { PROVIDER_TEMPLATES, type WireFormat } from "../../models/templates";
import { Dialog } from "../../ui/dialog";
import { toast } from "../../ui/toast";
import { Spinner } from "../ui";
import { ProviderLogo } from "./provider_logo";
import {
  afterLoad,
  emptyForm,
  FORMAT_LABELS,
  formFromTemplate,
  formOf,
  knownTemplate,
  modelsRequest,
  providerProblem,
  readProvider,
  type FormProvider,
  type ProviderRecord,
} from "./provider_form";
import { askConfirm } from "../../ui/confirm";

// The provider editor: the template catalogue for a new provider, then the form with the address,
// the key, the model list and the checks. A typed key lives only in this component's state: it is
// sent with the save (or a list load) and goes when the editor closes.

/** The accessible name of the provider editor. */
const PROVIDER_DIALOG_LABEL = "Провайдер";
const FILTER_FROM = 8;

export function ProviderEditor({ provider, onClose }: { provider: ProviderRecord | null; onClose: () => void }) {
  const [stage, setStage] = useState<"catalogue" | "form">(provider ? "form" : "catalogue");
  const [form, setForm] = useState<FormProvider>(() => (provider ? formOf(provider) : emptyForm()));
  const [apiKey, setApiKey] = useState("");
  const [loaded, setLoaded] = useState<ProviderModel[] | null>(null);
  const [filter, setFilter] = useState("");
  const [catalogueFilter, setCatalogueFilter] = useState("");
  const [manual, setManual] = useState("");
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const catalogueField = useRef<HTMLInputElement>(null);
  const editing = provider !== null;

  useEffect(() => {
    if (stage === "catalogue") catalogueField.current?.focus();
  }, [stage]);

  const template = knownTemplate(form);
  const keyPage = form.keyUrl ?? template?.keyUrl ?? null;
  const title = editing ? `Провайдер «${provider.name}»` : stage === "catalogue" ? "Добавить провайдера" : form.name.trim() || "Свой провайдер";

  const patch = (p: Partial<FormProvider>) => setForm((f) => ({ ...f, ...p }));
  const chosen = (id: string) => form.models.some((m) => m.id === id);
  const toggleModel = (m: ProviderModel) =>
    setForm((f) => ({ ...f, models: f.models.some((x) => x.id === m.id) ? f.models.filter((x) => x.id !== m.id) : [...f.models, m] }));

  const shown = useMemo(() => {
    if (!loaded) return [];
    const q = filter.trim().toLowerCase();
    return q ? loaded.filter((m) => m.id.toLowerCase().includes(q)) : loaded;
  }, [loaded, filter]);

  const load = async () => {
    setError("");
    setLoading(true);
    try {
      const answer = await providerApi.models(modelsRequest(form, provider, apiKey));
      const models = (Array.isArray(answer) ? answer : []).filter((m): m is ProviderModel => !!m && typeof (m as ProviderModel).id === "string");
      const next = afterLoad(models, form.models);
      setLoaded(next.list);
      setForm((f) => ({ ...f, models: next.chosen }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  };

  const addManual = () => {
    const id = manual.trim();
    if (id && !chosen(id)) patch({ models: [...form.models, { id }] });
    setManual("");
  };

  const save = async () => {
    setError("");
    const problem = providerProblem(form);
    if (problem) {
      setError(problem);
      return;
    }
    setSaving(true);
    try {
      const key = apiKey.trim();
      const saved = await providerApi.save({ ...form, name: form.name.trim(), baseUrl: form.baseUrl.trim() }, key || null);
      setApiKey("");
      await queryClient.invalidateQueries({ queryKey: queryKeys.providers });
      toast(`«${readProvider(saved)?.name || form.name.trim()}» подключён`);
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!provider || !(await askConfirm(`Удалить «${provider.name}» и его ключ?`, "Удалить"))) return;
    try {
      await providerApi.remove(provider.id);
    } catch (e) {
      toast(errorText(e), "error");
    }
    await queryClient.invalidateQueries({ queryKey: queryKeys.providers });
    onClose();
  };

  const footer =
    stage === "form" ? (
      <>
        {editing && (
          <button type="button" className="btn btn-ghost btn-sm mr-auto text-del-ink" onClick={() => void remove()}>
            <Trash2 size={14} aria-hidden /> Удалить
          </button>
        )}
        <button type="button" className="btn btn-secondary btn-sm" onClick={onClose}>
          Отмена
        </button>
        <button type="button" className="btn btn-primary btn-sm" disabled={saving} onClick={() => void save()}>
          {saving && <Spinner />}
          {editing ? "Сохранить" : "Добавить провайдера"}
        </button>
      </>
    ) : undefined;

  const templates = PROVIDER_TEMPLATES.filter((t) => t.name.toLowerCase().includes(catalogueFilter.trim().toLowerCase()));

  return (
    <Dialog
      open
      onClose={onClose}
      label={PROVIDER_DIALOG_LABEL}
      width={640}
      footer={footer}
      title={
        <span className="flex items-center gap-2">
          {!editing && stage === "form" && (
            <button type="button" className="icon-btn -ml-2" title="К каталогу" aria-label="К каталогу" onClick={() => setStage("catalogue")}>
              <ArrowLeft size={18} />
            </button>
          )}
          <span className="provider-editor-title">{title}</span>
        </span>
      }
    >
      {stage === "catalogue" ? (
        <div className="provider-catalogue">
          <input
            ref={catalogueField}
            className="input mb-3"
            placeholder="Найти провайдера"
            aria-label="Найти провайдера"
            value={catalogueFilter}
            onChange={(e) => setCatalogueFilter(e.target.value)}
          />
          <div className="grid grid-cols-2 gap-2">
            {templates.map((t) => (
              <button
                key={t.id}
                type="button"
                className="template-card flex items-center gap-3 rounded-xl border border-line p-3 text-left hover:bg-soft"
                onClick={() => {
                  setForm(formFromTemplate(t));
                  setStage("form");
                }}
              >
                <ProviderLogo provider={{ template: t.id, name: t.name, baseUrl: t.baseUrl }} />
                <span className="min-w-0">
                  <span className="block text-[14px] font-semibold">{t.name}</span>
                  <span className="block text-[12px] text-fg3">{t.note ?? (t.format === "anthropic" ? "формат Anthropic" : "формат OpenAI")}</span>
                </span>
              </button>
            ))}
            <button
              type="button"
              className="template-card flex items-center gap-3 rounded-xl border border-dashed border-line p-3 text-left hover:bg-soft"
              onClick={() => {
                setForm(emptyForm());
                setStage("form");
              }}
            >
              <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-strong">
                <Plus size={16} />
              </span>
              <span className="min-w-0">
                <span className="block text-[14px] font-semibold">Свой адрес</span>
                <span className="block text-[12px] text-fg3">любой сервис, совместимый с OpenAI или Anthropic</span>
              </span>
            </button>
          </div>
        </div>
      ) : (
        <div className="provider-form flex flex-col gap-4 text-[14px]">
          <label className="flex flex-col gap-1">
            <span className="font-semibold">Название</span>
            <input className="input" aria-label="Название" placeholder="например, Мой OpenAI" value={form.name} onChange={(e) => patch({ name: e.target.value })} />
          </label>
          <label className="flex flex-col gap-1">
            <span className="font-semibold">Формат API</span>
            <select
              className="input"
              aria-label="Формат API"
              value={form.format}
              disabled={template !== null}
              onChange={(e) => patch({ format: e.target.value as WireFormat })}
            >
              {(Object.keys(FORMAT_LABELS) as WireFormat[]).map((f) => (
                <option key={f} value={f}>
                  {FORMAT_LABELS[f]}
                </option>
              ))}
            </select>
          </label>
          <label className="flex flex-col gap-1">
            <span className="font-semibold">Адрес (Base URL)</span>
            <input
              className="input font-mono !text-[13px]"
              aria-label="Адрес (Base URL)"
              placeholder="https://api.example.com/v1"
              value={form.baseUrl}
              onChange={(e) => patch({ baseUrl: e.target.value })}
            />
            <span className="text-[12px] text-fg3">
              {form.format === "anthropic"
                ? "Например, https://api.anthropic.com — путь /v1/messages добавится сам"
                : "Например, https://api.openai.com/v1 — путь /chat/completions добавится сам"}
            </span>
          </label>
          {!template?.local && (
            <label className="flex flex-col gap-1">
              <span className="font-semibold">Ключ API</span>
              <input
                className="input font-mono !text-[13px]"
                type="password"
                autoComplete="off"
                aria-label="Ключ API"
                placeholder={provider?.hasKey ? `сохранён ${provider.keyHint ?? ""} — оставьте пустым, чтобы не менять` : "sk-…"}
                value={apiKey}
                onChange={(e) => setApiKey(e.target.value)}
              />
              <span className="text-[12px] text-fg3">
                Ключ хранится только на этом компьютере и уходит только на адрес провайдера.{" "}
                {keyPage && (
                  <button type="button" className="font-semibold text-fg underline" onClick={() => void appApi.openExternal(keyPage).catch(() => {})}>
                    Получить ключ
                  </button>
                )}
              </span>
            </label>
          )}
          <div className="provider-models flex flex-col gap-2">
            <div className="flex items-center gap-2">
              <span className="flex-1 font-semibold">Модели · выбрано {form.models.length}</span>
              <button type="button" className="btn btn-secondary btn-sm" disabled={loading || !form.baseUrl.trim()} onClick={() => void load()}>
                {loading && <Spinner />}
                Загрузить список
              </button>
            </div>
            {form.models.length > 0 && (
              <div className="chosen-models flex flex-wrap gap-1">
                {form.models.map((m) => (
                  <span key={m.id} className="model-chip inline-flex items-center gap-1 rounded-full bg-strong py-0.5 pl-2.5 pr-1 font-mono text-[12px]">
                    {m.id}
                    <button type="button" className="rounded-full p-0.5 text-fg3 hover:text-fg" title="Убрать" aria-label="Убрать" onClick={() => toggleModel(m)}>
                      <X size={12} />
                    </button>
                  </span>
                ))}
              </div>
            )}
            {loaded && (
              <>
                {loaded.length > FILTER_FROM && (
                  <input
                    className="input !min-h-9 !py-1 !text-[13px]"
                    aria-label={`Найти среди ${loaded.length}`}
                    placeholder={`Найти среди ${loaded.length}`}
                    value={filter}
                    onChange={(e) => setFilter(e.target.value)}
                  />
                )}
                {shown.length === 0 ? (
                  <p className="text-[13px] text-fg3">Провайдер не вернул моделей — впишите id вручную</p>
                ) : (
                  <div className="loaded-models max-h-[220px] overflow-y-auto rounded-xl border border-line p-1" role="listbox" aria-label="Модели провайдера" aria-multiselectable="true">
                    {shown.map((m) => (
                      <label key={m.id} className="flex cursor-pointer items-center gap-2 rounded-lg px-2 py-1 text-[13px] hover:bg-soft">
                        <input type="checkbox" checked={chosen(m.id)} onChange={() => toggleModel(m)} />
                        <span className="font-mono">{m.name && m.name !== m.id ? `${m.name} · ${m.id}` : m.id}</span>
                      </label>
                    ))}
                  </div>
                )}
              </>
            )}
            <div className="flex gap-2">
              <input
                className="input !min-h-9 !py-1 font-mono !text-[13px]"
                aria-label="id модели вручную"
                placeholder="id модели вручную, например gpt-4.1-mini"
                value={manual}
                onChange={(e) => setManual(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") {
                    e.preventDefault();
                    addManual();
                  }
                }}
              />
              <button type="button" className="btn btn-secondary btn-sm" onClick={addManual}>
                <Plus size={14} aria-hidden /> Добавить
              </button>
            </div>
          </div>
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={form.enabled} onChange={(e) => patch({ enabled: e.target.checked })} />
            <span>Включён — модели видны в выборе модели</span>
          </label>
          {error && <div className="provider-error selectable whitespace-pre-wrap rounded-xl border border-line bg-soft px-3 py-2 text-[13px] text-del-ink">{error}</div>}
        </div>
      )}
    </Dialog>
  );
}

