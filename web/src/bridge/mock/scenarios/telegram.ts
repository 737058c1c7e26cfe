import type { Scenario } from "../mock_bridge";

// The Telegram bridge as the back end reports it: no token at first; a token of the right form is
// taken, a link code follows, and the owner's message arrives when a test calls
// `telegramHooks.ownerWrites()`, which links the account and sends "telegram:changed".

const empty = { hasToken: false, enabled: false, ownerName: "", bot: "", model: "", cwd: "", mode: "", detail: "", linked: false, error: "", code: "", link: "" };
let status = { ...empty };
let mockRef: { emit(name: string, payload?: unknown): Promise<void> } | null = null;

export const telegramHooks = {
  ownerWrites(): void {
    status = { ...status, linked: true, code: "", link: "", ownerName: "anna", enabled: true };
    void mockRef?.emit("telegram:changed", null);
  },
};

export const telegramScenario: Scenario = {
  telegram_status: (_a: unknown, mock) => {
    mockRef = mock;
    return { ...status };
  },
  telegram_set_token: (args: { token: string | null }) => {
    if (!args?.token) {
      status = { ...empty };
      return { ...status };
    }
    if (!/^\d+:[\w-]+$/.test(args.token)) throw "это не похоже на токен бота: он выглядит как 123456789:AAH…";
    status = { ...status, hasToken: true, bot: "kavra_test_bot" };
    return { ...status };
  },
  telegram_link: () => {
    if (!status.hasToken) throw "сначала вставьте токен бота";
    status = { ...status, code: "482913", link: "https://t.me/kavra_test_bot?start=482913" };
    return { ...status };
  },
  telegram_unlink: () => {
    status = { ...status, linked: false, ownerName: "", code: "", link: "" };
    return { ...status };
  },
  telegram_update: (args: { patch: Record<string, unknown> }) => {
    status = { ...status, ...args.patch };
    return { ...status };
  },
  pick_folder: { value: "/home/user/bot" },
  open_external: { value: null },
};
