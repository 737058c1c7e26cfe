import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { ShieldAlert } from "lucide-react";
import { errorText, invoke } from "../lib/invoke";
import { queryClient } from "../lib/query";
import { toast } from "../ui/toast";
import { bannerText, hookLine, hooksProject, mcpProject, sourcesNote, TRUSTED_NOTE, untrusted } from "./trust";

// The banner over the composer when the chat's project folder holds hooks or MCP servers that are
// not trusted: they do not run until the user trusts the folder.

const REUSE_MS = 30_000;

/** Folders whose banner was put off with "Не сейчас", for the page's life. */
const dismissed = new Set<string>();

export const trustKeys = {
  hooks: (cwd: string) => ["hooks-project", cwd] as const,
  mcp: (cwd: string) => ["mcp-project", cwd] as const,
};

export function TrustBanner({ cwd }: { cwd: string }) {
  const hooks = useQuery({ queryKey: trustKeys.hooks(cwd), queryFn: () => hooksProject(cwd), staleTime: REUSE_MS, retry: false });
  const mcp = useQuery({ queryKey: trustKeys.mcp(cwd), queryFn: () => mcpProject(cwd), staleTime: REUSE_MS, retry: false });
  const [expanded, setExpanded] = useState(false);
  const [, setHidden] = useState(0);
  const [busy, setBusy] = useState(false);

  // A failed answer counts as nothing to trust: the banner is for what is known to wait.
  const h = hooks.isError ? null : hooks.data;
  const m = mcp.isError ? null : mcp.data;
  const text = bannerText(h, m);
  if (!text || dismissed.has(cwd)) return null;
  const waiting = untrusted(h, m);

  const trust = async () => {
    setBusy(true);
    // Trust goes to what the banner shows: each command gets back the fingerprint of the
    // answer it listed, and refuses when the files changed since.
    const reread = () =>
      Promise.all([
        queryClient.invalidateQueries({ queryKey: trustKeys.hooks(cwd) }),
        queryClient.invalidateQueries({ queryKey: trustKeys.mcp(cwd) }),
        queryClient.invalidateQueries({ queryKey: ["mcp-list"] }),
      ]);
    try {
      if (waiting.hooks.length > 0) await invoke("hooks_trust", { cwd, trust: true, fingerprint: h?.fingerprint ?? "" });
      if (waiting.servers.length > 0) await invoke("mcp_trust", { cwd, trust: true, fingerprint: m?.fingerprint ?? "" });
      await reread();
      toast(TRUSTED_NOTE);
    } catch (e) {
      toast(errorText(e), "error");
      // Changed files are shown afresh, so the next click trusts what is there now.
      await reread();
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="trust-banner rounded-2xl border border-line bg-soft px-3 py-2 text-sm" role="status">
      <div className="flex items-start gap-2">
        <ShieldAlert size={16} className="mt-0.5 shrink-0 text-spark-ink" />
        <button type="button" className="min-w-0 flex-1 text-left text-fg" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
          {text}
        </button>
        <button type="button" className="btn btn-primary btn-sm" disabled={busy} onClick={() => void trust()}>
          Доверять
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-sm"
          onClick={() => {
            dismissed.add(cwd);
            setHidden((n) => n + 1);
          }}
        >
          Не сейчас
        </button>
      </div>
      {expanded && (
        <div className="mt-2 flex flex-col gap-1 text-fg2">
          {waiting.hooks.map((hook, i) => (
            <div key={`h${i}`}>
              {hookLine(hook)} <code className="code-text break-all">{hook.command}</code>
            </div>
          ))}
          {waiting.servers.map((s, i) => (
            <div key={`m${i}`}>
              MCP-сервер «{s.name}»: <code className="code-text break-all">{s.what}</code>
            </div>
          ))}
          <div className="text-fg3">{sourcesNote(h, m)}</div>
        </div>
      )}
    </div>
  );
}
