import { QueryClient, queryOptions } from "@tanstack/react-query";
import { invoke } from "./invoke";
import { siteRequest } from "./site";

// One query cache per page, and the keys that several screens share.

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: { retry: 1, refetchOnWindowFocus: false, staleTime: 30_000 },
  },
});

export const queryKeys = {
  me: ["me"] as const,
  meCode: ["me", "code"] as const,
  models: ["models"] as const,
  localChats: (q: string) => ["local-chats", q] as const,
  localChat: (id: string | null) => ["local-chat", id] as const,
  providers: ["providers"] as const,
  editors: ["editors"] as const,
  fsFind: (root: string, query: string) => ["fs-find", root, query] as const,
  // The header's branch chip and the Git tab read one status, so a commit or a switch in the
  // tab shows in the header at once and one folder is polled once.
  gitStatus: (root: string) => ["git-status", root] as const,
};

/** The service's plan of the signed-in user. */
export interface Plan {
  name?: string;
  expires_at?: number | string | null;
  models?: string[];
  blocked?: boolean;
  overflow?: boolean;
  free_at?: number | string | null;
}

interface MeReply {
  user?: unknown;
  code?: Plan | null;
}

const siteFreshness = (signedIn: boolean) => ({
  enabled: signedIn,
  staleTime: 60_000,
  refetchOnWindowFocus: true,
  refetchInterval: 300_000,
});

export const meQuery = (signedIn: boolean) =>
  queryOptions({
    queryKey: queryKeys.me,
    queryFn: async () => (await siteRequest<MeReply>("GET", "/api/auth/me"))?.user ?? null,
    ...siteFreshness(signedIn),
  });

export const meCodeQuery = (signedIn: boolean) =>
  queryOptions({
    queryKey: queryKeys.meCode,
    queryFn: async () => (await siteRequest<MeReply>("GET", "/api/auth/me"))?.code ?? null,
    ...siteFreshness(signedIn),
  });

export const modelsQuery = (signedIn: boolean) =>
  queryOptions({
    queryKey: queryKeys.models,
    queryFn: () => siteRequest<unknown>("GET", "/api/models"),
    enabled: signedIn,
    staleTime: 600_000,
  });

export const providersQuery = () =>
  queryOptions({
    queryKey: queryKeys.providers,
    queryFn: () => invoke<unknown[]>("providers_list"),
    staleTime: Infinity,
  });

export const editorsQuery = () =>
  queryOptions({
    queryKey: queryKeys.editors,
    queryFn: () => invoke<unknown[]>("editors_list"),
    staleTime: 60_000,
  });

export const fsFindQuery = (root: string, query: string, limit: number) =>
  queryOptions({
    queryKey: queryKeys.fsFind(root, query),
    queryFn: () => invoke<unknown[]>("fs_find", { root, query, limit }),
    staleTime: 10_000,
  });
