import { useRef, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { LayerScope, useLayer } from "./layers";

// The frame of every modal panel over a dimmed page (dialogs, the settings, the command centre):
// a layer (./layers) that stands in its place among the others, takes the focus and Escape while
// on top, and closes on a press on the dimmed page around the panel. What is inside is the
// caller's.

export interface OverlayProps {
  onClose: () => void;
  /** The panel's accessible name. */
  label?: string;
  /** The dimmed page's own classes: its name and where it holds the panel. */
  className: string;
  /** The panel's own classes: its name and size. */
  panelClassName: string;
  panelStyle?: CSSProperties;
  /**
   * Whether the panel itself can hold the focus. A panel whose field must keep the focus while
   * the rest of it is clicked (the command centre) leaves it off.
   */
  focusablePanel?: boolean;
  children?: ReactNode;
}

export function Overlay({ onClose, label, className, panelClassName, panelStyle, focusablePanel = true, children }: OverlayProps) {
  const panel = useRef<HTMLDivElement>(null);
  const layer = useLayer(true, { onEscape: onClose, panel });
  return createPortal(
    <LayerScope id={layer.id}>
      <div
        className={`fixed inset-0 flex justify-center bg-[var(--overlay)] animate-fade-in ${className}`}
        style={{ zIndex: layer.z }}
        onMouseDown={(e) => {
          if (e.target === e.currentTarget) onClose();
        }}
      >
        <div
          ref={panel}
          role="dialog"
          aria-modal="true"
          aria-label={label}
          tabIndex={focusablePanel ? -1 : undefined}
          className={`flex w-full rounded-2xl border border-line bg-surface shadow-float outline-none animate-pop-in ${panelClassName}`}
          style={panelStyle}
        >
          {children}
        </div>
      </div>
    </LayerScope>,
    document.body,
  );
}
