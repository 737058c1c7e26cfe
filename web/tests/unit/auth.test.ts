import { describe, expect, it } from "vitest";
import { fresh } from "./fresh";

const me = { signedIn: true, user: { id: "u1", name: "Анна" }, offline: false };

async function signedInWithCache() {
  const t = await fresh();
  t.mock.setScenario({ auth_status: { value: me } });
  await t.auth.initAuth();
  const q = t.query.queryClient;
  q.setQueryData(["me"], me.user);
  q.setQueryData(["me", "code"], { name: "pro" });
  q.setQueryData(["models"], []);
  q.setQueryData(["providers"], []);
  const cached = () =>
    [["me"], ["me", "code"], ["models"], ["providers"]].filter((k) => q.getQueryData(k) !== undefined).map((k) => k.join(","));
  return { ...t, cached };
}

describe("sign-in status", () => {
  const rows = [
    { name: "another user drops the account queries", payload: { ...me, user: { id: "u2" } }, kept: ["providers"] },
    { name: "signing out drops them", payload: { signedIn: false, user: null, offline: false }, kept: ["providers"] },
    { name: "the same user keeps them", payload: { ...me, offline: true }, kept: ["me", "me,code", "models", "providers"] },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { mock, auth, cached } = await signedInWithCache();
      await mock.emit("auth:changed", row.payload);
      expect(cached()).toEqual(row.kept);
      expect(auth.authState).toMatchObject({ signedIn: row.payload.signedIn, ready: true });
    });
  }

  it("a failing auth_status gives signed out, offline and ready", async () => {
    const { mock, auth } = await fresh();
    mock.setScenario({ auth_status: { error: "нет сети" } });
    expect(auth.authState.ready).toBe(false);
    await auth.initAuth();
    expect(auth.authState).toEqual({ signedIn: false, user: null, offline: true, ready: true });
  });

  it("initAuth runs once per page", async () => {
    const { mock, auth } = await fresh();
    mock.setScenario({ auth_status: { value: me } });
    await auth.initAuth();
    await auth.initAuth();
    expect(mock.calls.map((c) => c.cmd)).toEqual(["auth_status"]);
  });
});
