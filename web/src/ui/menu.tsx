import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { LayerScope, useLayer } from "./layers";

// A pop-up menu anchored to a button: below it (above for "top…" placements), flipped when the
// content does not fit and the other side has more room, kept inside the window.

export type MenuPlacement = "bottom-start" | "bottom-end" | "top-start" | "top-end";

export const MENU_WIDTH = 260;
export const MENU_EDGE_GAP = 8;
export const MENU_ANCHOR_GAP = 6;

export interface MenuPosition {
  left: number;
  top: number;
  maxHeight: number;
  side: "top" | "bottom";
}

interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Where a menu of the given size goes for an anchor rectangle in a window of the given size. */
export function placeMenu(
  anchor: Rect,
  size: { width: number; height: number },
  view: { width: number; height: number },
  placement: MenuPlacement,
): MenuPosition {
  const below = view.height - MENU_EDGE_GAP - (anchor.bottom + MENU_ANCHOR_GAP);
  const above = anchor.top - MENU_ANCHOR_GAP - MENU_EDGE_GAP;
  let side: "top" | "bottom" = placement.startsWith("top") ? "top" : "bottom";
  const room = side === "top" ? above : below;
  const other = side === "top" ? below : above;
  if (size.height > room && other > room) side = side === "top" ? "bottom" : "top";
  const maxHeight = Math.max(0, side === "top" ? above : below);
  const height = Math.min(size.height, maxHeight);
  const top = side === "top" ? anchor.top - MENU_ANCHOR_GAP - height : anchor.bottom + MENU_ANCHOR_GAP;
  const wanted = placement.endsWith("end") ? anchor.right - size.width : anchor.left;
  const left = Math.max(MENU_EDGE_GAP, Math.min(wanted, view.width - MENU_EDGE_GAP - size.width));
  return { left, top, maxHeight, side };
}

export interface MenuProps {
  anchor: RefObject<HTMLElement | null>;
  open: boolean;
  onClose: () => void;
  placement?: MenuPlacement;
  width?: number;
  className?: string;
  /** The panel's role: "menu", or "listbox" for the choices of a drop-down. */
  role?: "menu" | "listbox";
  /** The panel's id, for the control that points at it. */
  id?: string;
  label?: string;
  children: ReactNode;
}

export function Menu({ anchor, open, onClose, placement = "bottom-start", width = MENU_WIDTH, className = "", role = "menu", id, label, children }: MenuProps) {
  const panel = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<MenuPosition | null>(null);
  // A layer for its place above whatever opened it; it handles its own keys and leaves the focus.
  const layer = useLayer(open);

  useLayoutEffect(() => {
    if (!open) {
      setPos(null);
      return;
    }
    const place = () => {
      const a = anchor.current;
      const p = panel.current;
      if (!a || !p) return;
      p.style.maxHeight = "none";
      const next = placeMenu(
        a.getBoundingClientRect(),
        { width, height: p.offsetHeight },
        { width: window.innerWidth, height: window.innerHeight },
        placement,
      );
      p.style.maxHeight = "";
      setPos(next);
    };
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [open, anchor, placement, width]);

  // The native tooltip of the button that opened the menu would stay over the menu while the
  // pointer rests on the button: the button and its children lend their titles to the menu's
  // life, and get them back when it closes unless they were given new ones meanwhile.
  useLayoutEffect(() => {
    const a = anchor.current;
    if (!open || !a) return;
    const lent = [a, ...a.querySelectorAll<HTMLElement>("[title]")].flatMap((el) => {
      const title = el.getAttribute("title");
      if (title === null) return [];
      el.removeAttribute("title");
      return [{ el, title }];
    });
    return () => {
      for (const { el, title } of lent) if (!el.hasAttribute("title")) el.setAttribute("title", title);
    };
  }, [open, anchor]);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: PointerEvent) => {
      const t = e.target as Node | null;
      if (t && (panel.current?.contains(t) || anchor.current?.contains(t))) return;
      onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose();
      }
    };
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [open, onClose, anchor]);

  if (!open) return null;
  return createPortal(
    <LayerScope id={layer.id}>
      <div
        ref={panel}
        role={role}
        id={id}
        aria-label={label}
        data-side={pos?.side}
        className={`menu-panel fixed overflow-y-auto animate-pop-in ${className}`}
        style={{
          zIndex: layer.z,
          width,
          left: pos?.left ?? 0,
          top: pos?.top ?? 0,
          maxHeight: pos?.maxHeight,
          // Unseen until placed, yet focusable: a field of the menu that takes the focus when it
          // mounts (the branch switcher's) would lose it on a hidden panel.
          opacity: pos ? undefined : 0,
        }}
      >
        {children}
      </div>
    </LayerScope>,
    document.body,
  );
}

export function MenuItem({ children, onSelect, className = "" }: { children: ReactNode; onSelect?: () => void; className?: string }) {
  return (
    <button type="button" role="menuitem" className={`menu-item ${className}`} onClick={onSelect}>
      {children}
    </button>
  );
}
