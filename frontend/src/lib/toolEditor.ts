import type { CustomToolDefinition, McpServerConfig, ToolEditorState } from "../types";

export const NEW_TOOL_SCRIPT = "// Custom Tool Script\n";

// A new definition as the Add button starts it: an external tool server with nothing filled in.
export function newToolEditorState(): ToolEditorState {
  return {
    def: {
      name: "",
      description: "",
      tool_type: "mcp",
      input_schema: { type: "object", properties: {}, required: [] },
      mcp_config: { command: "", args: [], env: {} },
    },
    script: NEW_TOOL_SCRIPT,
  };
}

// The arguments box: every single blank separates two arguments, so two blanks in a row give an empty argument
// between them, and the list joined with blanks gives back the text as typed.
export function parseArgs(text: string): string[] {
  return text === "" ? [] : text.split(" ");
}

export function formatArgs(args: readonly string[] | undefined): string {
  return (args ?? []).join(" ");
}

// The environment box, read whole: one KEY=VALUE per line, split at the first "="; a line is taken only when
// both sides are non-empty as typed, and then both are trimmed. A later line with the same key wins.
export function parseEnv(text: string): Record<string, string> {
  const pairs = new Map<string, string>();
  for (const line of text.split("\n")) {
    const at = line.indexOf("=");
    if (at < 0) {
      continue;
    }
    const key = line.slice(0, at);
    const value = line.slice(at + 1);
    if (key === "" || value === "") {
      continue;
    }
    pairs.set(key.trim(), value.trim());
  }
  // fromEntries defines own properties, so a key such as "__proto__" stays an ordinary entry.
  return Object.fromEntries(pairs);
}

export function formatEnv(env: Record<string, string> | undefined): string {
  return Object.entries(env ?? {})
    .map(([key, value]) => `${key}=${value}`)
    .join("\n");
}

export function formatSchema(schema: unknown): string {
  return JSON.stringify(schema, null, 2) ?? "";
}

// The schema box's text as JSON, or undefined while it does not read (the stored schema then stays).
export function parseSchema(text: string): { value: unknown } | undefined {
  try {
    return { value: JSON.parse(text) };
  } catch {
    return undefined;
  }
}

// A definition stored without a server configuration gets one at its first edit, the other two fields empty.
export function withMcpConfig(def: CustomToolDefinition, change: Partial<McpServerConfig>): CustomToolDefinition {
  const current: McpServerConfig = def.mcp_config ?? { command: "", args: [], env: {} };
  return { ...def, mcp_config: { ...current, ...change } };
}

// Every change of the name also names the script file after it, whatever the type and runtime.
export function withName(state: ToolEditorState, name: string): ToolEditorState {
  return { ...state, def: { ...state.def, name, script: `${name}.js` } };
}
