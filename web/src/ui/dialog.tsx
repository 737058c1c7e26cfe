import type { ReactNode } from "react";
import { X } from "lucide-react";
import { Overlay } from "./overlay";

// A dialog centred over a dimmed page; Escape or a click on the dimmed page closes it. It is a
// layer (./overlay): a dialog opened from another one stands above it and takes the focus and keys.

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
  if (!open) return null;
  return (
    <Overlay
      onClose={onClose}
      label={label}
      className="dialog-overlay items-center p-4"
      panelClassName={`dialog-panel max-h-full flex-col ${className}`}
      panelStyle={{ maxWidth: width }}
    >
      <div className="flex items-center gap-3 px-5 pt-4">
        {title !== undefined && <h2 className="flex-1 text-lg">{title}</h2>}
        <button type="button" className="icon-btn ml-auto" title="Закрыть" aria-label="Закрыть" onClick={onClose}>
          <X size={18} />
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">{children}</div>
      {footer !== undefined && <div className="flex justify-end gap-2 border-t border-line px-5 py-3">{footer}</div>}
    </Overlay>
  );
}
