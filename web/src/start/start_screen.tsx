import type { JSX, ReactNode, RefObject } from "react";
import { useQuery } from "@tanstack/react-query";
import { Lightbulb, Mail, ScanText, type LucideIcon } from "lucide-react";
import { useAuth } from "../lib/auth";
import { meQuery, modelsQuery, providersQuery } from "../lib/query";
import type { ModelKind } from "../models/catalogue";
import type { ComposerHandle } from "../composer/types";

// What an empty chat shows: a greeting by the hour, what the current kind of model can do, the
// large composer, and a few ready-made starts to complete. Until the models are known it shows
// neither the line nor what sits under the composer: an empty home would otherwise greet with the
// suggestions first and swap them for the offer to connect models a moment later.

export const SUGGESTIONS: { icon: LucideIcon; text: string; label: string }[] = [
  { icon: Lightbulb, text: "Объясни простыми словами, как работает ", label: "Объясни простыми словами, как работает" },
  { icon: Mail, text: "Напиши вежливое письмо о переносе встречи", label: "Напиши вежливое письмо о переносе встречи" },
  { icon: ScanText, text: "Проверь текст на ошибки:\n", label: "Проверь текст на ошибки" },
];

export function greeting(hour: number): string {
  if (hour < 5) return "Доброй ночи";
  if (hour < 12) return "Доброе утро";
  if (hour < 18) return "Добрый день";
  return "Добрый вечер";
}

function kindLine(kind: ModelKind, noModels: boolean): string {
  if (noModels) return "Войдите в Кавра (внизу слева) или подключите свой ключ OpenAI, Anthropic, Gemini и других.";
  if (kind === "image") return "Опишите картинку — модель нарисует её. Можно приложить образец.";
  if (kind === "video") return "Опишите, что снять, или приложите картинку — она станет первым кадром.";
  return "Спросите что угодно, приложите файлы или снимок экрана.";
}

/** The first word of the user's name; empty when not signed in or unnamed. */
export function firstName(user: unknown): string {
  const name = user && typeof user === "object" ? (user as { name?: unknown }).name : null;
  return typeof name === "string" ? (name.trim().split(/\s+/)[0] ?? "") : "";
}

/** Whether the catalogue has its answers: the user's providers and, signed in, the service's models. */
function useModelsKnown(authReady: boolean, signedIn: boolean): boolean {
  const providers = useQuery(providersQuery());
  const service = useQuery(modelsQuery(signedIn));
  return authReady && !providers.isPending && !(signedIn && service.isPending);
}

export function StartScreen(props: {
  kind: ModelKind;
  noModels: boolean;
  composer: ReactNode;
  composerRef: RefObject<ComposerHandle | null>;
  onConnect: () => void;
}): JSX.Element {
  const { kind, noModels, composer, composerRef, onConnect } = props;
  const auth = useAuth();
  const me = useQuery(meQuery(auth.signedIn));
  const name = auth.signedIn ? firstName(me.data) : "";
  const hello = greeting(new Date().getHours()) + (name ? `, ${name}` : "");
  const known = useModelsKnown(auth.ready, auth.signedIn);
  return (
    <div data-testid="start-screen" data-state={known ? undefined : "loading"} className="flex h-full flex-col items-center justify-center overflow-y-auto px-4" style={{ paddingBottom: "14vh" }}>
      <div className="flex w-full max-w-[48rem] flex-col items-center gap-4 min-[1800px]:max-w-[56rem]">
        <span
          aria-hidden
          className="inline-flex items-center justify-center rounded-xl bg-inverse font-display text-on-inverse"
          style={{ width: 40, height: 40, fontSize: 22 }}
        >
          К
        </span>
        <h1 className="text-center font-display" style={{ fontSize: 36, lineHeight: 1.15 }} data-testid="greeting">
          {hello}
        </h1>
        {known ? (
          <p className="text-center text-fg2" data-testid="start-line">
            {kindLine(kind, noModels)}
          </p>
        ) : (
          // Holds the line's place so that the composer does not move when it appears.
          <p aria-hidden className="text-center">
            &nbsp;
          </p>
        )}
        <div className="w-full">{composer}</div>
        {!known ? null : noModels ? (
          <button type="button" className="btn btn-primary" onClick={onConnect}>
            Подключить модели
          </button>
        ) : (
          kind === "chat" && (
            <div className="flex flex-wrap justify-center gap-2">
              {SUGGESTIONS.map(({ icon: Icon, text, label }) => (
                <button key={label} type="button" className="pill" onClick={() => composerRef.current?.setText(text)}>
                  <Icon size={14} aria-hidden />
                  <span>{label}</span>
                </button>
              ))}
            </div>
          )
        )}
      </div>
    </div>
  );
}
