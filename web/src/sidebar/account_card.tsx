import { useRef, useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import { LogIn } from "lucide-react";
import { appApi, authApi } from "../lib/api";
import { useAuth } from "../lib/auth";
import { formatRubles } from "../lib/format";
import { modKey } from "../lib/platform";
import { meCodeQuery, meQuery, type Plan } from "../lib/query";
import { useSettings, type ThemeSetting } from "../lib/settings";
import { siteBase } from "../lib/site";
import { setTheme } from "../lib/theme";
import { Avatar } from "../ui/avatar";
import { Menu, MenuItem } from "../ui/menu";
import { signInState, useSignIn } from "./sign_in";

// The service account at the bottom of the sidebar, and its menu with the settings and the theme.

export const BILLING_PATH = "/settings?tab=billing";

export interface AccountUser {
  name?: string;
  login?: string;
  avatar?: string | null;
  balance?: number;
  billing_free?: boolean;
}

/** The site's host name, "" before the site is known. */
export function siteDomain(): string {
  try {
    return new URL(siteBase()).hostname;
  } catch {
    return "";
  }
}

/** A site-relative avatar address made absolute against the site. */
export function avatarSrc(avatar: unknown): string | null {
  if (typeof avatar !== "string" || avatar === "") return null;
  try {
    return new URL(avatar, siteBase() + "/").href;
  } catch {
    return null;
  }
}

/** "до 05.07" for a plan's end given in Unix seconds; "" when there is none. */
export function planUntil(expiresAt: Plan["expires_at"]): string {
  const seconds = typeof expiresAt === "string" ? Number(expiresAt) : expiresAt;
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "";
  return "до " + new Intl.DateTimeFormat("ru-RU", { day: "2-digit", month: "2-digit" }).format(new Date(seconds * 1000));
}

const balanceOf = (u: AccountUser | null | undefined) =>
  u && !u.billing_free && typeof u.balance === "number" && Number.isFinite(u.balance) ? formatRubles(u.balance) : null;

const THEMES: { id: ThemeSetting; label: string }[] = [
  { id: "system", label: "Как в системе" },
  { id: "light", label: "Светлая" },
  { id: "dark", label: "Тёмная" },
];

function Item({ children, hint, onSelect }: { children: ReactNode; hint?: string | null; onSelect: () => void }) {
  return (
    <MenuItem onSelect={onSelect}>
      <span className="min-w-0 flex-1 truncate">{children}</span>
      {hint && <span className="menu-hint shrink-0 text-xs text-fg3">{hint}</span>}
    </MenuItem>
  );
}

export function AccountCard({ onOpenSettings }: { onOpenSettings(section: string): void }) {
  const auth = useAuth();
  const signIn = useSignIn();
  const settings = useSettings();
  const me = useQuery(meQuery(auth.signedIn));
  const code = useQuery(meCodeQuery(auth.signedIn));
  const card = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const user = (me.data ?? null) as AccountUser | null;
  const plan = (code.data ?? null) as Plan | null;
  const name = user?.name || user?.login || "…";
  const balance = balanceOf(user);
  const domain = siteDomain();
  const pick = (run: () => void) => () => {
    setOpen(false);
    run();
  };

  return (
    <div className="account px-2 pb-2">
      <button
        ref={card}
        type="button"
        className="account-card flex w-full items-center gap-2.5 rounded-xl px-2 py-2 text-left hover:bg-muted"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {auth.signedIn ? (
          <>
            <Avatar name={user?.name || user?.login || ""} src={avatarSrc(user?.avatar)} size={34} />
            <span className="min-w-0 flex-1">
              <span className="account-name block truncate text-[13px] font-semibold text-fg">{name}</span>
              <span className="account-sub block truncate text-xs text-fg3">
                {balance && <span className="account-balance">{balance}</span>}
                {balance && user?.login && " · "}
                {user?.login && `@${user.login}`}
              </span>
            </span>
          </>
        ) : (
          <>
            <span className="flex size-[34px] shrink-0 items-center justify-center rounded-full border border-line text-fg2">
              <LogIn size={16} />
            </span>
            <span className="min-w-0 flex-1">
              <span className="account-name block truncate text-[13px] font-semibold text-fg">
                {signIn.waiting ? "Ждём вход в браузере…" : "Войти в Кавра"}
              </span>
              <span className="block truncate text-xs text-fg3">Модели Кавра и баланс аккаунта</span>
            </span>
          </>
        )}
      </button>
      <Menu anchor={card} open={open} onClose={() => setOpen(false)} placement="top-start" width={252} className="account-menu">
        {auth.signedIn ? (
          <>
            <div className="flex items-center gap-2.5 px-2.5 py-2">
              <Avatar name={user?.name || user?.login || ""} src={avatarSrc(user?.avatar)} size={36} />
              <span className="min-w-0">
                <span className="block truncate text-sm font-semibold text-fg">{name}</span>
                {user?.login && <span className="block truncate text-xs text-fg3">{`@${user.login}`}</span>}
              </span>
            </div>
            {balance && (
              <Item hint={balance} onSelect={pick(() => void appApi.openSite(BILLING_PATH).catch(() => {}))}>
                Баланс
              </Item>
            )}
            {plan?.name && (
              <Item hint={planUntil(plan.expires_at)} onSelect={pick(() => void appApi.openSite(BILLING_PATH).catch(() => {}))}>
                {plan.name}
              </Item>
            )}
          </>
        ) : (
          <Item onSelect={pick(() => void signInState.start())}>{`Войти через ${domain}`}</Item>
        )}
        <div className="my-1 border-t border-line" role="separator" />
        <Item hint={`${modKey},`} onSelect={pick(() => onOpenSettings("general"))}>
          Настройки
        </Item>
        <Item onSelect={pick(() => onOpenSettings("models"))}>Модели и провайдеры</Item>
        <div className="px-3 py-1.5">
          <span className="block pb-1 text-sm font-medium text-fg">Тема</span>
          <div className="theme-switch flex rounded-full bg-muted p-0.5" role="radiogroup" aria-label="Тема">
            {THEMES.map((t) => (
              <button
                key={t.id}
                type="button"
                role="radio"
                aria-checked={settings.theme === t.id}
                className={`flex-1 whitespace-nowrap rounded-full px-1 py-1 text-[11px] font-semibold ${settings.theme === t.id ? "bg-surface text-fg shadow-soft" : "text-fg3"}`}
                onClick={() => setTheme(t.id)}
              >
                {t.label}
              </button>
            ))}
          </div>
        </div>
        {auth.signedIn && (
          <>
            <div className="my-1 border-t border-line" role="separator" />
            <Item onSelect={pick(() => void appApi.openSite("/").catch(() => {}))}>{`Открыть ${domain}`}</Item>
            <Item onSelect={pick(() => void authApi.logout().catch(() => {}))}>Выйти</Item>
          </>
        )}
      </Menu>
    </div>
  );
}
