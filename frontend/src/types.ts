// Records the page exchanges with the back end, and the page's own shapes of them.

export interface UserProfile {
  name: string;
  hide_name: boolean;
  location: string;
  hide_location: boolean;
  age: string;
  hide_age: boolean;
  language: string;
  hide_language: boolean;
}

export interface AppConfig {
  installed_mcp: unknown[];
  enabled_tools: string[];
  user_profile: UserProfile;
  ollama_base_url: string;
  search_endpoint_url: string;
  knowledge_folder?: string | null;
  auto_approve_research: boolean;
  last_selected_model: string;
}

export interface ChatMessage {
  role: string;
  content: string;
  tool_calls?: unknown[];
  tool_call_id?: string;
}

export interface TraceStep {
  role: string;
  content: string;
}

// A message as the page holds it: answers received while the page is open carry their trace; the back end
// ignores the extra key wherever a ChatMessage is expected.
export interface UiMessage extends ChatMessage {
  trace?: TraceStep[];
}

export interface ChatHistory {
  id: string;
  title: string;
  messages: UiMessage[];
  updated_at: string;
}

// What the conversation list holds of a stored conversation; its messages are read when it is opened.
export type ChatHistorySummary = Omit<ChatHistory, "messages">;

export interface AgentResponse {
  answer: string;
  trace: TraceStep[];
}

export interface RagStatus {
  status: string;
  progress: number;
  total: number;
  current?: string;
}

export interface McpServerConfig {
  command: string;
  args: string[];
  env: Record<string, string>;
}

export interface CustomToolDefinition {
  name: string;
  description: string;
  tool_type: string;
  input_schema: unknown;
  runtime?: string | null;
  script?: string | null;
  mcp_config?: McpServerConfig | null;
  mcp_tools_cache?: unknown;
}

export interface ToolEditorState {
  def: CustomToolDefinition;
  script: string;
}

export interface ToolLogEntry {
  timestamp: string;
  tool_name: string;
  input: string;
  output: string;
  status: string;
}

export interface Artifact {
  id: string;
  title: string;
  content: string;
  timestamp: string;
  msgIdx: number;
}

export type SettingsTab = "general" | "engine" | "tools" | "custom";

export type ResizeEdge = "sidebar" | "artifacts";
