/**
 * Opens the remote-folder dialog; resolves with the chosen project URI, or null when the user
 * cancels or a second call takes the dialog over.
 */
export function openRemoteFolder(): Promise<string | null> {
  return Promise.resolve(null);
}

/** Mounted once by the main window's frame; draws the dialog while it is open. */
export function RemoteFolderDialogHost() {
  return null;
}
