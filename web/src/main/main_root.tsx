/** The main window's root; the window frame takes its place. */
export function MainRoot() {
  return <div className="app-shell h-full" />;
}
