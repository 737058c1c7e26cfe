// The chat records as the front end reads and writes them, and the live copy of an agent run.

export interface Attachment {
  path: string;
  name: string;
  mime: string;
  size: number;
}

export type MessageStatus = "done" | "streaming" | "stopped" | "error";

export interface LocalMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  reasoning?: string;
  model?: string;
  status?: MessageStatus;
  error?: string;
  attachments?: Attachment[];
  createdAt: number;
  usage?: unknown;
  sources?: unknown;
  blocks?: Block[];
}

export interface LocalChat {
  id: string;
  title: string;
  providerId: string;
  model: string;
  pinned: boolean;
  createdAt: number;
  updatedAt: number;
  cwd?: string;
  mode?: string;
  allow?: string[];
  todos?: unknown;
  archived?: boolean;
  group?: string;
  messages: LocalMessage[];
}

/** A content block with the Anthropic Messages field names. */
export interface Block {
  type: string;
  text?: string;
  thinking?: string;
  tool_use_id?: string;
  [key: string]: unknown;
}

export interface AskRequest {
  id: string;
  tool: string;
  input?: Record<string, unknown> | null;
  cwd?: string;
  preview?: { path?: string; [key: string]: unknown } | null;
  mcp?: { server: string; tool: string } | null;
  why?: string;
  rule?: unknown;
}

export interface LiveRun {
  chatId: string;
  msgId: string;
  /** The model id given when the run was prepared; empty when learned from an event or `agent_runs`. */
  model: string;
  blocks: Block[];
  asks: AskRequest[];
  outputs: Record<string, string>;
  running: string | null;
  input: number;
  output: number;
  context?: number;
}

export type EndStatus = "done" | "stopped" | "error";
