// The built-in tools the settings dialog offers to switch on and off, with their categories, in display order.
export type ToolCategory = "search" | "file" | "system" | "document";

export const CATEGORY_ORDER: ToolCategory[] = ["search", "file", "system", "document"];

export const TOOL_CATEGORIES: { name: string; category: ToolCategory }[] = [
  { name: "web_search", category: "search" },
  { name: "fetch_web_page", category: "search" },
  { name: "query_knowledge_base", category: "search" },
  { name: "read_file", category: "file" },
  { name: "list_directory", category: "file" },
  { name: "get_date_time", category: "system" },
  { name: "get_system_info", category: "system" },
  { name: "get_weather", category: "system" },
  { name: "read_clipboard", category: "system" },
  { name: "export_artifact_to_docx", category: "document" },
  { name: "export_artifact_to_html", category: "document" },
  { name: "save_as_docx", category: "document" },
  { name: "convert_markdown_to_html", category: "document" },
];

export type ToolIcon = "globe" | "document-down" | "documents" | "folder" | "clipboard" | "chip" | "terminal";

// The icon of a catalogue entry, from its name; the first rule that holds decides.
export function toolIcon(name: string): ToolIcon {
  if (name.includes("weather")) return "globe";
  if (name.includes("docx")) return "document-down";
  if (name.includes("html")) return "documents";
  if (name.includes("file") || name.includes("dir")) return "folder";
  if (name.includes("web")) return "globe";
  if (name.includes("clip")) return "clipboard";
  if (name.includes("date")) return "chip";
  return "terminal";
}

// The enabled names with one name switched: names given twice count once, at their first place; a name switched
// on goes last. Names the catalogue does not show keep their places.
export function toggledToolNames(enabled: readonly string[], name: string): string[] {
  const names = [...new Set(enabled)];
  return names.includes(name) ? names.filter((n) => n !== name) : [...names, name];
}
