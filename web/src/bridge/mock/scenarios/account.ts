import type { MockBridge, Scenario } from "../mock_bridge";

// The service account: signed in with a balance and a plan at first. `auth_login` sends
// "auth:waiting" and then waits until `auth_cancel` (answering "cancelled") or until a test ends it
// through `accountHooks.finishLogin`; a successful sign-in and `auth_logout` send "auth:changed".

export const ACCOUNT_USER = {
  id: 7,
  name: "Анна Петрова",
  login: "anna",
  avatar: null as string | null,
  balance: 1234.5,
  billing_free: false,
};

export const ACCOUNT_PLAN = { name: "Про", expires_at: 1_783_296_000 };
export const SIGN_IN_URL = "https://kavra.example/auth/app?state=mock";

let signedIn = true;
let user: Record<string, unknown> = { ...ACCOUNT_USER };
let pending: { finish(error?: string): void } | null = null;
let mockRef: MockBridge | null = null;

const status = () => ({ signedIn, user: signedIn ? { ...user } : null, offline: false });

function announce(): void {
  void mockRef?.emit("auth:changed", status());
}

export const accountHooks = {
  /** Ends the waiting sign-in: signed in without an error, else refused with the text. */
  finishLogin(error?: string): void {
    pending?.finish(error);
  },
  setUser(patch: Record<string, unknown>): void {
    user = { ...user, ...patch };
  },
  waiting: () => pending !== null,
};

export const accountScenario: Scenario = {
  auth_status: (_a: unknown, mock: MockBridge) => {
    mockRef = mock;
    return status();
  },
  auth_login: (_a: unknown, mock: MockBridge) => {
    mockRef = mock;
    void mock.emit("auth:waiting", { url: SIGN_IN_URL });
    return new Promise((resolve, reject) => {
      pending = {
        finish(error) {
          pending = null;
          if (error) {
            reject(error);
            return;
          }
          signedIn = true;
          resolve(status());
          announce();
        },
      };
    });
  },
  auth_cancel: () => {
    pending?.finish("cancelled");
    return null;
  },
  auth_logout: (_a: unknown, mock: MockBridge) => {
    mockRef = mock;
    signedIn = false;
    announce();
    return null;
  },
  api: (args: { method?: string; path?: string }) => {
    if (!signedIn) throw "не выполнен вход";
    if (args?.path === "/api/auth/me") return { status: 200, data: { user: { ...user }, code: { ...ACCOUNT_PLAN } } };
    return { status: 404, data: { error: "нет такого пути" } };
  },
  open_site: { value: null },
  open_external: { value: null },
};
