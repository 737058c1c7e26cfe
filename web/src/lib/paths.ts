// How paths are shown: remote targets without their scheme, the home folder as "~".

let home = "";

/**
 * Remembers the home folder without trailing separators. A root folder ("/") leaves no home:
 * stripped it would be "" and every absolute path would show as "~…".
 */
export function setHomeDir(p: string): void {
  home = p.replace(/[/\\]+$/, "");
}

const REMOTE = ["ssh://", "docker://", "wsl://"];

export function displayPath(p: string): string {
  if (!p) return "";
  for (const scheme of REMOTE) {
    if (p.startsWith(scheme)) {
      const rest = p.slice(scheme.length);
      const slash = rest.indexOf("/");
      return slash < 0 ? rest : `${rest.slice(0, slash)}:${rest.slice(slash)}`;
    }
  }
  if (home && (p === home || p.startsWith(home + "/") || p.startsWith(home + "\\"))) {
    return "~" + p.slice(home.length);
  }
  return p;
}

/** The last non-empty component; a path without components gives itself. */
export function baseName(p: string): string {
  const parts = p.split(/[/\\]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : p;
}

/** The home folder as the back end reported it at start-up; "" before that. */
export function homeDir(): string {
  return home;
}
