import type { Scenario } from "../mock_bridge";

// Remote targets: eight SSH hosts, no running container, two WSL distributions. `remote_check`
// accepts any target but "нет-ключа", which fails the way a refused key login does.

export const SSH_HOSTS = ["prod", "stage", "build", "db-1", "db-2", "gpu", "backup", "router"];
export const WSL_DISTROS = ["Ubuntu", "Debian"];
export const KEY_REFUSED = "сервер нет-ключа не принял ключ SSH — добавьте его в ssh-agent или в ~/.ssh/config";

export const remoteScenario: Scenario = {
  ssh_hosts: { value: SSH_HOSTS },
  docker_containers: { value: [] },
  wsl_distros: { value: WSL_DISTROS },
  remote_check: (args: { kind: string; target: string; path: string }) => {
    if (args.target === "нет-ключа") throw KEY_REFUSED;
    const home = args.kind === "ssh" ? "/home/anna" : "/root";
    const path = args.path === "~" ? home : args.path.replace(/^~(?=\/)/, home);
    const absolute = path.startsWith("/") ? path : "/" + path;
    return { url: `${args.kind}://${args.target}${absolute}`, path: absolute, home, system: "Linux", git: true, rg: false };
  },
};
