import { createContext, useContext, useEffect, useId, useLayoutEffect, useRef, useSyncExternalStore, type ReactNode, type RefObject } from "react";

// Everything that stands over the page — dialogs, the settings, the command centre, menus — is a
// layer, and one rule orders them: a layer opened later stands above every layer open before it,
// and a layer opened inside another one (rendered in its tree) stands above that one even when
// both open in the same render. The top layer takes the focus when it opens and answers Escape;
// when it closes, the focus goes back to where it was, or into the layer now on top.

/** The z-index of the lowest layer; each layer above it adds one. Toasts stand above them all. */
export const LAYER_BASE_Z = 50;

interface Layer {
  id: string;
  /** The layer this one was rendered inside, if any. */
  parent: string | null;
  escape: { current: (() => void) | undefined };
  /** The element that takes the focus; a layer without one (a menu) leaves the focus alone. */
  panel: RefObject<HTMLElement | null> | undefined;
  /** What had the focus when the layer opened. */
  returnFocus: Element | null;
}

let stack: readonly Layer[] = [];
const listeners = new Set<() => void>();

function changed(next: readonly Layer[]): void {
  stack = next;
  for (const l of listeners) l();
}

function subscribe(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** Whether `layer` was rendered inside the layer `id`, directly or through other layers. */
function inside(layer: Layer, id: string): boolean {
  const seen = new Set<string>();
  let parent = layer.parent;
  while (parent !== null && !seen.has(parent)) {
    if (parent === id) return true;
    seen.add(parent);
    parent = stack.find((l) => l.id === parent)?.parent ?? null;
  }
  return false;
}

function add(layer: Layer): void {
  // Effects run from the inside out: a layer rendered inside this one may already be here, and
  // this one goes below it.
  const at = stack.findIndex((l) => inside(l, layer.id));
  changed(at < 0 ? [...stack, layer] : [...stack.slice(0, at), layer, ...stack.slice(at)]);
  if (stack.length === 1) window.addEventListener("keydown", onKey);
}

function removeLayer(id: string): void {
  const gone = stack.find((l) => l.id === id);
  if (!gone) return;
  changed(stack.filter((l) => l !== gone));
  if (stack.length === 0) window.removeEventListener("keydown", onKey);
  if (!gone.panel) return;
  // After the commit, when the closed layer has left the page.
  queueMicrotask(() => {
    const active = document.activeElement;
    const top = topWithPanel();
    const lost = !active || active === document.body || !active.isConnected;
    if (!lost && (!top || top.panel?.current?.contains(active))) return;
    const back = gone.returnFocus;
    if (back instanceof HTMLElement && back.isConnected && (!top || top.panel?.current?.contains(back))) back.focus();
    else if (top) focusInto(top);
  });
}

function topWithPanel(): Layer | undefined {
  for (let i = stack.length - 1; i >= 0; i--) if (stack[i].panel) return stack[i];
  return undefined;
}

const FIELDS = "input:not([type=hidden]):not([disabled]), textarea:not([disabled]), select:not([disabled])";

/** Focuses what the layer marks with `data-autofocus`, else its first field, else the panel itself. */
function focusInto(layer: Layer): void {
  const panel = layer.panel?.current;
  if (!panel) return;
  const target = panel.querySelector<HTMLElement>("[data-autofocus]") ?? panel.querySelector<HTMLElement>(FIELDS) ?? panel;
  target.focus();
}

/** Escape closes the top layer once everything inside it had its say (fields, menus). */
function onKey(e: KeyboardEvent): void {
  if (e.key !== "Escape" || e.defaultPrevented) return;
  const escape = stack[stack.length - 1]?.escape.current;
  if (!escape) return;
  e.preventDefault();
  e.stopPropagation();
  escape();
}

const ParentLayer = createContext<string | null>(null);

export interface LayerOptions {
  /** What Escape does while this layer is on top. */
  onEscape?: () => void;
  /** The layer's panel: it takes the focus when the layer opens on top. */
  panel?: RefObject<HTMLElement | null>;
}

export interface LayerHandle {
  id: string;
  /** The z-index that keeps this layer in its place. */
  z: number;
}

/** Registers an open layer. Wrap what it renders in `<LayerScope id={handle.id}>`. */
export function useLayer(open: boolean, { onEscape, panel }: LayerOptions = {}): LayerHandle {
  const id = useId();
  const parent = useContext(ParentLayer);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const index = useSyncExternalStore(
    subscribe,
    () => stack.findIndex((l) => l.id === id),
    () => -1,
  );

  useLayoutEffect(() => {
    if (!open) return;
    add({ id, parent, escape, panel, returnFocus: document.activeElement });
    return () => removeLayer(id);
  }, [open, id, parent, panel]);

  // After every layer of this render is in place: only the one on top takes the focus.
  useEffect(() => {
    if (!open || !panel) return;
    const top = stack[stack.length - 1];
    if (top?.id !== id || panel.current?.contains(document.activeElement)) return;
    focusInto(top);
  }, [open, id, panel]);

  return { id, z: LAYER_BASE_Z + Math.max(0, index) };
}

/** Marks the layers rendered inside as opened from this one. */
export function LayerScope({ id, children }: { id: string; children: ReactNode }) {
  return <ParentLayer.Provider value={id}>{children}</ParentLayer.Provider>;
}
