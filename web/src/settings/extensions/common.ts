import { invoke, errorText } from "../../lib/invoke";
import { queryClient } from "../../lib/query";
import { toast } from "../../ui/toast";

// What the extension sections share: opening files, and the lists to read again after a change.

export const openPath = (path: string) => invoke("fs_open", { path }).catch((e: unknown) => toast(errorText(e), "error"));

const refresh = (keys: string[][]) => Promise.all(keys.map((queryKey) => queryClient.invalidateQueries({ queryKey })));

/** After a plugin changed: the plugin list and everything a plugin brings. */
export const afterPluginChange = () =>
  refresh([["plugins"], ["commands"], ["skills"], ["agents"], ["hooks"], ["mcp-list"], ["ext-list"], ["composer-extensions"]]);

/** After creating an extension or importing: the section lists and the composer's lists. */
export const afterExtensionChange = () => refresh([["ext-list"], ["extensions"], ["composer-extensions"]]);

export const afterImport = () => refresh([["mcp-list"], ["ext-list"], ["extensions"], ["composer-extensions"], ["memory"]]);
