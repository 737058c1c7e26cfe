// The names the side pane and its tabs share. Its own module, so that the tabs can name them without
// importing the pane that draws them.

export type PaneTab = "changes" | "git" | "files";

/** What the pane may do with the composer of the chat on screen. */
export interface ComposerOps {
  addPath: (path: string) => void;
  insert: (text: string) => void;
}

/** A file the Files tab opens; `seq` makes a repeated request open it again. */
export interface FileRequest {
  path: string;
  line: number | null;
  seq: number;
}
