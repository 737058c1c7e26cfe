import type { Scenario } from "../mock_bridge";

// `git_status` of a project folder on a branch with one changed file. A folder under "/no-git/"
// is outside any repository; one under "/missing/" fails with the back end's text.

export const GIT_BRANCH = "feature/chat-view";

export const gitScenario: Scenario = {
  git_status: (args: { root?: string }) => {
    const root = typeof args?.root === "string" ? args.root : "";
    if (root.startsWith("/missing/")) throw "папка не найдена";
    if (root.startsWith("/no-git/")) return { repo: null, branch: null, upstream: null, ahead: 0, behind: 0, staged: [], changed: [], conflicted: [] };
    return {
      repo: root,
      branch: GIT_BRANCH,
      upstream: `origin/${GIT_BRANCH}`,
      ahead: 1,
      behind: 0,
      staged: [],
      changed: [{ path: "src/app.ts", from: null, index: " ", work: "M" }],
      conflicted: [],
    };
  },
};
