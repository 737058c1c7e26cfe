/** The quick window's root; the quick-question card takes its place. */
export function QuickRoot() {
  return <div className="p-2" />;
}
