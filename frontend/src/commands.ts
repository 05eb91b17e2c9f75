// The back end's commands, by the names the page hands to invoke(). The dispatcher serves exactly these; a
// back-end test reads this list and compares it with the dispatcher's own table.
export const COMMANDS = [
  "get_config",
  "get_tools",
  "get_chat_histories",
  "update_chat_history",
  "remove_chat_history",
  "get_mcp_logs",
  "get_chat_history_summaries",
  "get_chat_history",
  "update_config",
  "sync_knowledge_base",
  "pick_knowledge_folder",
  "get_ollama_models",
  "check_ollama",
  "send_message",
  "stop_chat",
  "approve_tool",
  "reject_tool",
  "get_manual_content",
  "export_artifact",
  "open_browser",
  "list_custom_tools",
  "save_custom_tool",
  "delete_custom_tool",
  "get_custom_tool_script",
] as const;

export type Command = (typeof COMMANDS)[number];

// The shell's own event service, which the bridge's listen() uses.
export type EventServiceCommand = "plugin:event|listen" | "plugin:event|unlisten";
