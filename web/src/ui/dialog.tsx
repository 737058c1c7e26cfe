import { useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";
import { LayerScope, useLayer } from "./layers";

// A dialog centred over a dimmed page; Escape or a click on the dimmed page closes it. It is a
// layer (./layers): a dialog opened from another one stands above it and takes the focus and keys.

export interface DialogProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  /** The dialog's accessible name, for dialogs that others look for by it. */
  label?: string;
  footer?: ReactNode;
  width?: number;
  className?: string;
  children?: ReactNode;
}

export function Dialog({ open, onClose, title, label, footer, width = 560, className = "", children }: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const layer = useLayer(open, { onEscape: onClose, panel });

  if (!open) return null;
  return createPortal(
    <LayerScope id={layer.id}>
      <div
        className="dialog-overlay fixed inset-0 flex items-center justify-center bg-[var(--overlay)] p-4 animate-fade-in"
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
          tabIndex={-1}
          className={`dialog-panel flex max-h-full w-full flex-col rounded-2xl border border-line bg-surface shadow-float outline-none animate-pop-in ${className}`}
          style={{ maxWidth: width }}
        >
          <div className="flex items-center gap-3 px-5 pt-4">
            {title !== undefined && <h2 className="flex-1 text-lg">{title}</h2>}
            <button type="button" className="icon-btn ml-auto" title="Закрыть" aria-label="Закрыть" onClick={onClose}>
              <X size={18} />
            </button>
          </div>
          <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">{children}</div>
          {footer !== undefined && <div className="flex justify-end gap-2 border-t border-line px-5 py-3">{footer}</div>}
        </div>
      </div>
    </LayerScope>,
    document.body,
  );
}
