import { Globe, Search, Wrench } from "lucide-react";
import type { Block } from "../chat/types";
import { plural } from "../lib/format";
import { StepRow } from "./step_row";
import { hostOf, isObject, str, webAddress } from "./words";

// Cards of the tools the provider runs itself: web search and web fetch.

export function ServerToolCard({ use, result }: { use: Block; result?: Block }) {
  const input = isObject(use.input) ? use.input : {};
  const name = typeof use.name === "string" ? use.name : "";
  if (name === "web_search") {
    const items = result && Array.isArray(result.content) ? result.content.filter((c) => isObject(c) && typeof c.url === "string") : [];
    const query = typeof input.query === "string" ? input.query : "";
    return (
      <StepRow
        icon={<Search size={14} />}
        title={result ? `Искал «${query}»` : `Ищу «${query}»`}
        detail={result ? plural(items.length, "страница", "страницы", "страниц") : null}
      >
        {items.length > 0 && (
          <ol className="list-decimal pl-5 text-sm">
            {items.map((c, i) => {
              const item = c as Record<string, unknown>;
              const href = webAddress(item.url);
              const label = str(item.title) ?? String(item.url);
              return (
                <li key={i}>
                  {href ? (
                    <a href={href} target="_blank" rel="noreferrer noopener" className="break-all underline">
                      {label}
                    </a>
                  ) : (
                    <span className="break-all">{label}</span>
                  )}
                </li>
              );
            })}
          </ol>
        )}
      </StepRow>
    );
  }
  if (name === "web_fetch") {
    const host = hostOf(input.url);
    const content = result && isObject(result.content) ? result.content : null;
    const failed = !!content && typeof content.type === "string" && content.type.endsWith("error");
    return <StepRow icon={<Globe size={14} />} title={!result ? `Читаю ${host}` : failed ? `Не открылась ${host}` : `Прочитал ${host}`} failed={failed} />;
  }
  return <StepRow icon={<Wrench size={14} />} title={name || "Инструмент"} />;
}
