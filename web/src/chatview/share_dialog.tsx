import { useEffect, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Loader2 } from "lucide-react";
import { bridge } from "../bridge/current";
import { chatApi } from "../chat/chat_api";
import { useAuth } from "../lib/auth";
import { errorText } from "../lib/invoke";
import { queryClient } from "../lib/query";
import { siteBase } from "../lib/site";
import { Dialog } from "../ui/dialog";
import { toast } from "../ui/toast";
import { shareApi, shareBody, shareDate, type Share } from "./share";

// "Поделиться ссылкой": a read-only copy of the chat on the service's site, created, refreshed and
// withdrawn from here.

export const COPIED_MS = 1500;
export const shareKey = (chatId: string) => ["share", chatId] as const;

export const SHARE_EXPLAINED =
  "Ссылка откроет этот чат только для чтения, без входа: вопросы, ответы и шаги агента — команды с выводом, правки файлов. Рассуждения модели не попадают; домашняя папка в путях заменяется на «~». Проверьте, нет ли в чате паролей и ключей.";

/** The host of the service's site, for the sign-in note. */
export function siteHost(): string {
  const base = siteBase();
  try {
    return new URL(base).host;
  } catch {
    return base;
  }
}

type Busy = "create" | "delete" | null;

function SharedLink({ share, busy, onDelete, onUpdate }: { share: Share; busy: Busy; onDelete: () => void; onUpdate: () => void }) {
  const address = siteBase() + share.url;
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(address);
    } catch {
      toast("Не получилось скопировать — выделите ссылку вручную", "error");
      return;
    }
    if (timer.current) clearTimeout(timer.current);
    setCopied(true);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <div className="flex flex-col gap-3">
      <div className="flex gap-2">
        <input className="input min-w-0 flex-1" readOnly value={address} aria-label="Ссылка" onFocus={(e) => e.target.select()} />
        <button type="button" className="btn btn-secondary" disabled={busy !== null} onClick={() => void copy()}>
          {copied ? "Скопировано" : "Копировать"}
        </button>
      </div>
      <p className="text-sm text-fg2">
        Снимок от {shareDate(share.created_at)}: {share.messages} сообщ. Открывается без входа, только чтение. Новые сообщения появятся по ссылке после «Обновить ссылку».
      </p>
      <div className="flex justify-end gap-2">
        <button type="button" className="btn btn-ghost" disabled={busy !== null} onClick={onDelete}>
          {busy === "delete" && <Loader2 size={14} className="animate-spin" />} Закрыть доступ
        </button>
        <button type="button" className="btn btn-primary" disabled={busy !== null} onClick={onUpdate}>
          {busy === "create" && <Loader2 size={14} className="animate-spin" />} Обновить ссылку
        </button>
      </div>
    </div>
  );
}

export function ShareDialog({ chatId, open, onClose, label }: { chatId: string; open: boolean; onClose: () => void; label: (model: string) => string }) {
  const auth = useAuth();
  const current = useQuery({
    queryKey: shareKey(chatId),
    queryFn: () => shareApi.get(chatId),
    enabled: open && auth.signedIn,
    retry: false,
  });
  const [busy, setBusy] = useState<Busy>(null);

  const create = async () => {
    setBusy("create");
    try {
      const chat = await chatApi.get(chatId);
      if (!chat) throw new Error("чат не найден — возможно, его удалили");
      const home = await bridge.homeDir().catch(() => "");
      const share = await shareApi.create(chatId, shareBody(chat, label, home));
      queryClient.setQueryData(shareKey(chatId), share);
      try {
        await navigator.clipboard.writeText(siteBase() + share.url);
      } catch {
        // The link is shown in the dialog; copying it is the user's "Копировать" away.
      }
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setBusy(null);
    }
  };
  const remove = async () => {
    setBusy("delete");
    try {
      await shareApi.remove(chatId);
      queryClient.setQueryData(shareKey(chatId), null);
      toast("Доступ по ссылке закрыт");
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setBusy(null);
    }
  };

  let body;
  if (!auth.signedIn) {
    body = (
      <div className="flex flex-col gap-3">
        <p className="text-sm text-fg2">
          Ссылки на чаты хранятся на {siteHost()} — войдите в Кавра (внизу слева), чтобы поделиться этим чатом.
        </p>
        <div className="flex justify-end">
          <button type="button" className="btn btn-secondary" onClick={onClose}>
            Закрыть
          </button>
        </div>
      </div>
    );
  } else if (current.isPending) {
    body = <Loader2 size={18} className="animate-spin text-fg3" />;
  } else if (current.isError) {
    body = <p className="text-sm text-del-ink">{errorText(current.error)}</p>;
  } else if (current.data) {
    body = <SharedLink share={current.data} busy={busy} onDelete={() => void remove()} onUpdate={() => void create()} />;
  } else {
    body = (
      <div className="flex flex-col gap-3">
        <p className="text-sm text-fg2">{SHARE_EXPLAINED}</p>
        <div className="flex justify-end">
          <button type="button" className="btn btn-primary" disabled={busy !== null} onClick={() => void create()}>
            {busy === "create" && <Loader2 size={14} className="animate-spin" />} Создать ссылку
          </button>
        </div>
      </div>
    );
  }
  return (
    <Dialog open={open} onClose={onClose} title="Поделиться ссылкой" width={520} className="share-dialog">
      {body}
    </Dialog>
  );
}
