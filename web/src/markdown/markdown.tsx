import "katex/dist/katex.min.css";
import { Component, createContext, Fragment, memo, useContext, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import rehypeKatex from "rehype-katex";
import rehypeHighlight from "rehype-highlight";
import type { Element, Root } from "hast";
import type { Root as MarkdownTree } from "mdast";
import { appApi } from "../lib/api";
import { siteBase } from "../lib/site";
import { toast } from "../ui/toast";
import { CopyButton } from "./copy_button";

export { CopyButton } from "./copy_button";
import { fileLinkTitle, isSiteImage, isWebImage, linkKind, safeUrl } from "./links";
import { BlockSplitter, type Layout } from "./blocks";

// The one renderer of model text. Raw HTML in the text stays text (no raw-HTML plug-in), every
// link and image target passes the scheme filter, and no click on a link ever navigates the web
// view: external addresses go to the system's browser, file links to the chat's handler.

/** The handler of file links that the chat view places around its messages. */
export const FileLinkContext = createContext<((target: string) => void) | null>(null);

export const FILE_LINK_ELSEWHERE = "Это ссылка на файл — откройте её в чате, где он был сделан";
export const THROTTLE_MS = 150;

/** Languages guessed for untagged code; guessing among all of them picks oddities for short snippets. */
const DETECTED = ["bash", "javascript", "typescript", "python", "json", "go", "rust", "css", "xml", "sql", "yaml", "diff"];

const highlight = rehypeHighlight({ detect: true, subset: DETECTED, plainText: ["nohighlight", "no-highlight"] });

/** The highlighter, kept from failing the whole message: a grammar that throws leaves its block plain. */
function rehypeSafeHighlight() {
  return (tree: Root, file: Parameters<typeof highlight>[1]) => {
    try {
      highlight(tree, file);
    } catch {
      // Blocks done before the failure keep their colours; the rest stay plain.
    }
  };
}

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

type TreeObserver = (text: string, tree: MarkdownTree) => void;

/** Hands the parsed tree of the text to the observer before it becomes HTML. */
function remarkObserve(observe: TreeObserver) {
  return (tree: MarkdownTree, file: { value: unknown }) => observe(String(file.value), tree);
}

/** One piece of the text, parsed and drawn again only when its own text changes. */
const Block = memo(function Block({ text, observe }: { text: string; observe?: TreeObserver }) {
  const plugins = useMemo(() => (observe ? [...remarkPlugins, [remarkObserve, observe]] : remarkPlugins), [observe]);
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
 * Model text as Markdown. A text that grows is drawn as finished blocks, each parsed once, and the
 * open end, which alone is parsed again on each change; the result is the same as parsing the
 * whole text. Each block is keyed by where it starts, so the block that was the open end keeps its
 * elements when the next one is cut off it.
 */
export function Markdown({ text, className = "", caret = false }: { text: string; className?: string; caret?: boolean }): React.JSX.Element {
  const root = useRef<HTMLDivElement>(null);
  useLinkClicks(root);
  const splitter = useRef<BlockSplitter | null>(null);
  splitter.current ??= new BlockSplitter();
  // Counts the times a parse found that the text must be drawn whole after all.
  const [again, layOutAgain] = useReducer((n: number) => n + 1, 0);
  const redraw = useRef(false);
  const observe = useMemo<TreeObserver>(
    () => (tail, tree) => {
      if (splitter.current!.observe(tail, tree)) redraw.current = true;
    },
    [],
  );
  const layout: Layout = useMemo(() => splitter.current!.layout(text), [text, again]);
  useLayoutEffect(() => {
    if (!redraw.current) return;
    redraw.current = false;
    layOutAgain();
  });
  const body = useMemo(
    () => (
      <RenderGuard text={text}>
        {/* The line breaks between blocks are those the whole text's rendering has between them. */}
        {layout.blocks.map((b, i) => (
          <Fragment key={b.start}>
            {i > 0 && "\n"}
            <Block text={b.text} />
          </Fragment>
        ))}
        <Fragment key={layout.tail.start}>
          {layout.blocks.length > 0 && "\n"}
          <Block text={layout.tail.text} observe={observe} />
        </Fragment>
      </RenderGuard>
    ),
    [text, layout, observe],
  );
  return (
    <div ref={root} className={`prose-chat selectable ${caret ? "caret " : ""}${className}`.trim()}>
      {body}
    </div>
  );
}

/**
 * Markdown of a growing text: while `live`, the newest text is shown at most every 150 ms; an
 * update that comes sooner waits for a timer, which a newer update or the view's end cancels.
 * Once the text stops growing (`live` false) it is shown at once by the same renderer, which keeps
 * what it has drawn instead of drawing the whole text anew.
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

  return <Markdown text={live ? shown : text} className={className} caret={caret} />;
}
