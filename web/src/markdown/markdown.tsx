import "katex/dist/katex.min.css";
import { Component, createContext, Fragment, memo, useContext, useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import rehypeKatex from "rehype-katex";
import type { Element } from "hast";
import type { Processor } from "unified";
import { appApi } from "../lib/api";
import { siteBase } from "../lib/site";
import { toast } from "../ui/toast";
import { CopyButton } from "./copy_button";

export { CopyButton } from "./copy_button";
import { fileLinkTitle, isSiteImage, isWebImage, linkKind, safeUrl } from "./links";
import { BlockSplitter, type Layout, type Parsed, type Piece } from "./blocks";
import { rehypeSafeHighlight } from "./highlight";

// The one renderer of model text. Raw HTML in the text stays text (no raw-HTML plug-in), every
// link and image target passes the scheme filter, and no click on a link ever navigates the web
// view: external addresses go to the system's browser, file links to the chat's handler.

/** The handler of file links that the chat view places around its messages. */
export const FileLinkContext = createContext<((target: string) => void) | null>(null);

export const FILE_LINK_ELSEWHERE = "Это ссылка на файл — откройте её в чате, где он был сделан";
export const THROTTLE_MS = 150;
/** New text a step draws while a text streams: about one frame's worth of parsing and highlighting. */
export const STEP_CHARS = 800;

const remarkPlugins = [remarkGfm, [remarkMath, { singleDollarTextMath: false }]] as const;
// The footnote section's words, in the product's language.
const remarkRehypeOptions = { footnoteLabel: "Сноски", footnoteBackLabel: "Вернуться к тексту" };
const rehypePlugins = [[rehypeKatex, { trust: false, throwOnError: false }], rehypeSafeHighlight] as const;

function codeLanguage(pre: Element | undefined): string {
  const code = pre?.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
  const classes = code?.properties?.className;
  for (const c of Array.isArray(classes) ? classes : []) {
    const m = /^language-([\w+#-]+)$/.exec(String(c));
    if (m) return m[1];
  }
  return "код";
}

function CodeBlock({ node, children }: { node?: Element; children?: ReactNode }) {
  const pre = useRef<HTMLPreElement>(null);
  const language = codeLanguage(node);
  // The parser ends every block with a line break that is not part of the code.
  const text = () => (pre.current?.textContent ?? "").replace(/\n$/, "");
  return (
    <div className="code-block not-prose my-3 overflow-hidden rounded-xl border border-line" data-language={language}>
      <div className="flex items-center justify-between border-b border-line bg-soft px-3 py-1 text-xs text-fg3">
        <span className="code-language">{language}</span>
        <CopyButton text={text} label="Скопировать код" />
      </div>
      <pre ref={pre} className="m-0 overflow-x-auto px-3 py-2">
        {children}
      </pre>
    </div>
  );
}

function Link({ node: _node, href, children, ...rest }: { node?: Element; href?: string; children?: ReactNode }) {
  const target = href ?? "";
  const kind = linkKind(target);
  if (kind === "file") {
    return (
      <a {...rest} href={target} data-link="file" className="file-link" title={fileLinkTitle(target)}>
        {children}
      </a>
    );
  }
  return (
    <a {...rest} href={target} data-link={kind}>
      {children}
    </a>
  );
}

function Image({ src, alt }: { node?: Element; src?: string | Blob; alt?: string }) {
  const source = typeof src === "string" ? src : "";
  if (source === "") return null;
  if (isSiteImage(source, siteBase())) return <img src={source} alt={alt ?? ""} loading="lazy" />;
  // Another server's picture is never fetched by the page: the user opens it outside if they wish.
  if (isWebImage(source)) {
    return (
      <a href={source} data-link="external">
        {alt || "картинка"}
      </a>
    );
  }
  return null;
}

const components: Components = { pre: CodeBlock, a: Link, img: Image };

/**
 * Shows the text as it is when rendering fails, so a message never takes the view down with it.
 * A new text tries the renderer again; the guard itself stays mounted, so a growing answer keeps
 * the elements of its unchanged start instead of building them all again.
 */
class RenderGuard extends Component<{ text: string; children: ReactNode }, { failed: boolean; text: string }> {
  state = { failed: false, text: this.props.text };
  static getDerivedStateFromProps(props: { text: string }, state: { failed: boolean; text: string }) {
    return props.text === state.text ? null : { failed: false, text: props.text };
  }
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    if (this.state.failed) return <p className="whitespace-pre-wrap">{this.props.text}</p>;
    return this.props.children;
  }
}

/** What a click on a link inside rendered text does; the default action is always cancelled. */
function useLinkClicks(root: React.RefObject<HTMLDivElement | null>) {
  const onFile = useContext(FileLinkContext);
  const handler = useRef(onFile);
  handler.current = onFile;

  useEffect(() => {
    const el = root.current;
    if (!el) return;
    const onClick = (e: MouseEvent) => {
      const link = e.target instanceof Element ? e.target.closest("a") : null;
      if (!link || !el.contains(link)) return;
      e.preventDefault();
      // A right click shows the context menu; only the main and the middle button open.
      if (e.type === "auxclick" && e.button !== 1) return;
      const target = link.getAttribute("href") ?? "";
      const kind = linkKind(target);
      if (kind === "external") {
        appApi.openExternal(target).catch(() => {});
      } else if (kind === "file") {
        if (handler.current) handler.current(target);
        else toast(FILE_LINK_ELSEWHERE);
      }
    };
    el.addEventListener("click", onClick, true);
    el.addEventListener("auxclick", onClick, true);
    return () => {
      el.removeEventListener("click", onClick, true);
      el.removeEventListener("auxclick", onClick, true);
    };
  }, [root]);
}

/**
 * Hands the renderer the nodes the text was already parsed into in place of parsing it again.
 * Added after the parser's own plug-ins, it takes the parser's place.
 */
function parsedAs(this: Processor, parsed?: Parsed) {
  if (!parsed) return;
  this.parser = (_text, file) => {
    // The plug-ins after the parser read a node's source through its position in the file.
    file.value = parsed.source;
    return parsed.tree;
  };
}

/**
 * One piece of the text, drawn again only when its own text changes; parsed here only when it
 * comes without the nodes it was parsed into.
 */
const Block = memo(function Block({ text, parsed }: { text: string; parsed?: Parsed }) {
  const plugins = useMemo(() => (parsed ? [...remarkPlugins, [parsedAs, parsed]] : remarkPlugins), [parsed]);
  return (
    <ReactMarkdown
      remarkPlugins={plugins as never}
      rehypePlugins={rehypePlugins as never}
      remarkRehypeOptions={remarkRehypeOptions}
      components={components}
      urlTransform={safeUrl}
    >
      {text}
    </ReactMarkdown>
  );
});

/**
 * Model text as Markdown. A text that grows is drawn as finished blocks, each parsed once and then
 * left alone, and the open end, which alone is parsed again on each change; the result is the
 * same as parsing the whole text. Each piece is its own element (`md-block`, which makes no box
 * of its own, so margins meet across pieces as in one text) keyed by where it starts: the open end
 * keeps its elements when the next piece is cut off it, and a new piece added at the end changes
 * nothing the browser has to match again in the pieces before it. The caret marks the open end
 * alone.
 */
export function Markdown({
  text,
  className = "",
  caret = false,
  gradual = false,
}: {
  text: string;
  className?: string;
  caret?: boolean;
  /**
   * The text streams: pieces that arrived together in a burst are drawn a step at a time, about
   * STEP_CHARS of new text a step, each step a task of its own, so that no single task parses and
   * highlights a long run of text while the user watches.
   */
  gradual?: boolean;
}): React.JSX.Element {
  const root = useRef<HTMLDivElement>(null);
  useLinkClicks(root);
  const splitter = useRef<BlockSplitter | null>(null);
  splitter.current ??= new BlockSplitter();
  const layout: Layout = useMemo(() => splitter.current!.layout(text), [text]);
  const pieces = useMemo(() => [...layout.blocks, layout.tail], [layout]);
  // The pieces the last drawing showed; a finished piece is the same object for as long as the
  // text keeps growing, so one seen here again costs nothing to draw.
  const drawn = useRef<readonly Piece[]>([]);
  const [, step] = useReducer((n: number) => n + 1, 0);
  let visible = pieces.length;
  if (gradual) {
    let spent = 0;
    for (visible = 0; visible < pieces.length; visible++) {
      const p = pieces[visible];
      if (drawn.current[visible] === p) continue;
      if (spent > 0 && spent + p.text.length > STEP_CHARS) break;
      spent += p.text.length;
    }
  }
  useEffect(() => {
    drawn.current = pieces.slice(0, visible);
    if (visible === pieces.length) return;
    const timer = setTimeout(step, 0);
    return () => clearTimeout(timer);
  }, [pieces, visible]);
  const body = useMemo(
    () => (
      <RenderGuard text={text}>
        {pieces.slice(0, visible).map((p, i) => (
          <Fragment key={p.start}>
            {/* The line breaks between pieces are those the whole text's rendering has between its blocks. */}
            {i > 0 && "\n"}
            <div className={i === visible - 1 && caret ? "md-block caret" : "md-block"}>
              <Block text={p.text} parsed={p.parsed} />
            </div>
          </Fragment>
        ))}
      </RenderGuard>
    ),
    [text, pieces, visible, caret],
  );
  return (
    <div ref={root} className={`prose-chat selectable ${className}`.trim()}>
      {body}
    </div>
  );
}

/**
 * Markdown of a growing text: while `live`, the newest text is shown at most every 150 ms; an
 * update that comes sooner waits for a timer, which a newer update or the view's end cancels.
 * A burst of new text is drawn a step at a time. Once the text stops growing (`live` false) it is
 * shown at once, whole, by the same renderer, which keeps what it has drawn instead of drawing the
 * whole text anew.
 */
export function ThrottledMarkdown({
  text,
  className,
  live = true,
  caret = false,
}: {
  text: string;
  className?: string;
  live?: boolean;
  /** This block ends the streaming answer: its last paragraph carries the caret. */
  caret?: boolean;
}): React.JSX.Element {
  const [shown, setShown] = useState(text);
  const appliedAt = useRef(0);

  useEffect(() => {
    appliedAt.current = Date.now();
  }, []);

  useEffect(() => {
    if (text === shown) return;
    const apply = () => {
      appliedAt.current = Date.now();
      setShown(text);
    };
    const wait = live ? appliedAt.current + THROTTLE_MS - Date.now() : 0;
    if (wait <= 0) {
      apply();
      return;
    }
    const timer = setTimeout(apply, wait);
    return () => clearTimeout(timer);
    // `shown` is left out on purpose: applying the text must not restart the wait.
  }, [text, live]);

  return <Markdown text={live ? shown : text} className={className} caret={caret} gradual={live} />;
}
