import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { ExternalLink, LogIn, LogOut, Plus } from "lucide-react";
import { appApi, authApi, providerApi } from "../../lib/api";
import { useAuth } from "../../lib/auth";
import { formatRubles, plural } from "../../lib/format";
import { errorText } from "../../lib/invoke";
import { meQuery, providersQuery, queryClient, queryKeys } from "../../lib/query";
import { SERVICE_SOURCE } from "../../models/catalogue";
import { useCatalogue } from "../../models/use_catalogue";
import { BILLING_PATH, type AccountUser } from "../../sidebar/account_card";
import { signInState, useSignIn } from "../../sidebar/sign_in";
import { toast } from "../../ui/toast";
import type { SectionProps } from "../section";
import { Group, Muted, PlaceError, Switch } from "../ui";
import { ProviderEditor } from "./provider_editor";
import { bareAddress, providerStatus, readProvider, type ProviderRecord } from "./provider_form";
import { ProviderLogo } from "./provider_logo";

// "Модели и провайдеры": the service account and the user's own providers.

const modelCount = (n: number) => plural(n, "модель", "модели", "моделей");

/** "Анна · баланс 1 234,50 ₽ · 2 модели": the account line of a signed-in user. */
export function accountLine(user: AccountUser | null, profileKnown: boolean, chatModels: number): string {
  const parts = [user?.name || user?.login || "…"];
  if (profileKnown && user && !user.billing_free && typeof user.balance === "number" && Number.isFinite(user.balance)) {
    parts[0] += ` · баланс ${formatRubles(user.balance)}`;
  }
  if (chatModels > 0) parts.push(modelCount(chatModels));
  return parts.join(" · ");
}

function AccountBox() {
  const auth = useAuth();
  const signIn = useSignIn();
  const me = useQuery(meQuery(auth.signedIn));
  const catalogue = useCatalogue();
  const user = (me.data ?? null) as AccountUser | null;
  const serviceModels = catalogue.entries.filter((e) => e.source === SERVICE_SOURCE).length;
  const fail = (e: unknown) => toast(errorText(e), "error");
  return (
    <div className="account-box rounded-xl border border-line p-4">
      <div className="text-[14px] font-semibold">Аккаунт Кавра</div>
      {auth.signedIn ? (
        <>
          <div className="account-line mt-1 text-[13px] text-fg2">{accountLine(user, me.isSuccess, serviceModels)}</div>
          <div className="mt-3 flex gap-2">
            <button type="button" className="btn btn-secondary btn-sm" onClick={() => void appApi.openSite(BILLING_PATH).catch(fail)}>
              Пополнить <ExternalLink size={14} aria-hidden />
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => void authApi.logout().catch(fail)}>
              <LogOut size={14} aria-hidden /> Выйти
            </button>
          </div>
        </>
      ) : signIn.waiting ? (
        <>
          <div className="mt-3 flex gap-2">
            <button type="button" className="btn btn-secondary btn-sm" disabled={!signIn.link} onClick={() => signInState.reopen()}>
              Открыть ссылку ещё раз
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => void signInState.cancel()}>
              Отмена
            </button>
          </div>
          <p className="mt-2 text-[12px] text-fg3">
            В браузере откроется вход на сайте «Кавры» (или создание аккаунта) — нажмите «Разрешить», и приложение подхватит вход само.
          </p>
        </>
      ) : (
        <>
          <div className="mt-1 text-[13px] text-fg2">Все модели Кавра по одному входу, оплата с баланса аккаунта</div>
          <div className="mt-3">
            <button type="button" className="btn btn-primary btn-sm" onClick={() => void signInState.start()}>
              <LogIn size={14} aria-hidden /> Войти
            </button>
          </div>
          {signIn.error && <p className="selectable mt-2 text-[13px] text-del-ink">{signIn.error}</p>}
        </>
      )}
    </div>
  );
}

const TONES = { off: "bg-strong text-fg3", warn: "bg-spark-soft text-spark-ink", ok: "bg-add text-add-ink" } as const;

function ProviderRow({ p, onEdit }: { p: ProviderRecord; onEdit: () => void }) {
  const status = providerStatus(p);
  const toggle = async () => {
    try {
      await providerApi.save({ ...p, enabled: !p.enabled }, null);
    } catch (e) {
      toast(errorText(e), "error");
    }
    await queryClient.invalidateQueries({ queryKey: queryKeys.providers });
  };
  return (
    <div className="provider-row flex items-center gap-3 rounded-xl border border-line px-3 py-2.5" data-provider={p.id}>
      <ProviderLogo provider={p} />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate text-[14px] font-semibold">{p.name}</span>
          <span className={`provider-status rounded-full px-2 py-0.5 text-[11px] font-semibold ${TONES[status.tone]}`} data-tone={status.tone}>
            {status.label}
          </span>
        </div>
        <div className="truncate text-[12px] text-fg3">
          {[modelCount(p.models.length), p.format === "anthropic" ? "Anthropic" : "OpenAI", bareAddress(p.baseUrl)].join(" · ")}
        </div>
      </div>
      <Switch checked={p.enabled} label={`Включить «${p.name}»`} onChange={() => void toggle()} />
      <button type="button" className="btn btn-secondary btn-sm" onClick={onEdit}>
        Изменить
      </button>
    </div>
  );
}

export function ModelsSection({ adding }: SectionProps) {
  const providers = useQuery(providersQuery());
  const [editor, setEditor] = useState<{ provider: ProviderRecord | null } | null>(adding ? { provider: null } : null);
  useEffect(() => {
    if (adding) setEditor({ provider: null });
  }, [adding]);
  const list = (providers.data ?? []).map(readProvider).filter((p): p is ProviderRecord => p !== null);
  return (
    <>
      <Group title="Кавра">
        <AccountBox />
      </Group>
      <Group
        title="Свои провайдеры"
        hint="Свой ключ OpenAI, Anthropic, Gemini и других — или модели на этом компьютере (Ollama, LM Studio). Ключи хранятся в ~/.kavra и уходят только провайдеру."
      >
        {providers.isPending ? (
          <Muted>Загружаю…</Muted>
        ) : providers.isError ? (
          <PlaceError>Не удалось прочитать провайдеров: {errorText(providers.error)}</PlaceError>
        ) : (
          list.map((p) => <ProviderRow key={p.id} p={p} onEdit={() => setEditor({ provider: p })} />)
        )}
        <div className="mt-2">
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => setEditor({ provider: null })}>
            <Plus size={14} aria-hidden /> Добавить провайдера
          </button>
        </div>
      </Group>
      {editor && <ProviderEditor provider={editor.provider} onClose={() => setEditor(null)} />}
    </>
  );
}
