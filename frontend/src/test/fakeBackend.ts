import { setTransport } from "../bridge";
import type { AppConfig, ChatHistory } from "../types";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

export function defaultConfig(overrides: Partial<AppConfig> = {}): AppConfig {
  return {
    installed_mcp: [],
    enabled_tools: ["read_file", "web_search"],
    user_profile: {
      name: "",
      hide_name: true,
      location: "",
      hide_location: true,
      age: "",
      hide_age: true,
      language: "",
      hide_language: true,
    },
    ollama_base_url: "http://localhost:11434",
    search_endpoint_url: "https://html.duckduckgo.com/html/?q={}",
    knowledge_folder: null,
    auto_approve_research: false,
    last_selected_model: "",
    ...overrides,
  };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The stored conversations as the back end gives them back: a message keeps only the keys a stored message has.
function storedMessages(history: ChatHistory): ChatHistory["messages"] {
  return history.messages.map(({ role, content, ...rest }) => {
    const kept: Record<string, unknown> = { role, content };
    for (const key of ["tool_calls", "tool_call_id"] as const) {
      if (key in rest) kept[key] = (rest as Record<string, unknown>)[key];
    }
    return kept as unknown as ChatHistory["messages"][number];
  });
}

// A back end in the page: answers commands from a table of handlers (a handler that throws or rejects fails the
// command with that text), records every call, and answers the event service's subscriptions itself.
//
// The stored conversations are what the get_chat_histories handler answers (whole conversations); the list of
// summaries and the opening of one conversation are served from them, as the real back end serves them from the
// same files, unless a test gives handlers of its own for those.
export function installFakeBackend(overrides: Record<string, Handler> = {}) {
  const stored = async (): Promise<ChatHistory[]> => ((await handlers.get_chat_histories({})) ?? []) as ChatHistory[];
  const handlers: Record<string, Handler> = {
    get_chat_history_summaries: async () =>
      (await stored()).map(({ id, title, updated_at }) => ({ id, title, updated_at })),
    get_chat_history: async (args) => {
      const found = (await stored()).find((h) => h.id === args.id);
      if (!found) {
        throw `Chat history not found: ${String(args.id)}`;
      }
      return { ...found, messages: storedMessages(found) };
    },
    get_config: () => defaultConfig(),
    list_custom_tools: () => [],
    check_ollama: () => true,
    get_chat_histories: () => [],
    get_ollama_models: () => ["llama3:8b"],
    update_config: () => null,
    update_chat_history: () => null,
    remove_chat_history: () => null,
    stop_chat: () => null,
    approve_tool: () => null,
    reject_tool: () => null,
    open_browser: () => null,
    get_mcp_logs: () => [],
    get_manual_content: () => "# Manual",
    ...overrides,
  };
  const calls: Call[] = [];
  let nextEventId = 1;
  setTransport(async (message) => {
    const { cmd, args } = JSON.parse(message) as Call;
    calls.push({ cmd, args });
    if (cmd === "plugin:event|listen") {
      return JSON.stringify({ ok: true, value: nextEventId++ });
    }
    if (cmd === "plugin:event|unlisten") {
      return JSON.stringify({ ok: true, value: null });
    }
    const handler = handlers[cmd];
    if (!handler) {
      return JSON.stringify({ ok: false, error: `unknown command ${cmd}` });
    }
    try {
      const value = await handler(args);
      return JSON.stringify({ ok: true, value: value ?? null });
    } catch (error) {
      return JSON.stringify({ ok: false, error: String(error) });
    }
  });
  return {
    calls,
    commands: () => calls.map((c) => c.cmd).filter((cmd) => !cmd.startsWith("plugin:")),
    callsOf: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    setHandler: (cmd: string, handler: Handler) => {
      handlers[cmd] = handler;
    },
  };
}
