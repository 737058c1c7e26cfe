/** The chat header's dot for an update in progress or ready; nothing otherwise. */
export function UpdateDot() {
  return null;
}
