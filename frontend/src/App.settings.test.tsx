import { afterEach, describe, expect, it, vi } from "vitest";
import { act, screen, within } from "@testing-library/react";
import { emitForTest, setTransport } from "./bridge";
import { deferred, defaultConfig, type Deferred } from "./test/fakeBackend";
import { settle, startApp } from "./test/app";
import type { AppConfig, CustomToolDefinition } from "./types";

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

// The settings a new user gets from the back end.
const FIRST_RUN: AppConfig = defaultConfig({
  enabled_tools: [
    "read_file",
    "list_directory",
    "web_search",
    "fetch_web_page",
    "get_date_time",
    "get_system_info",
    "read_clipboard",
    "get_weather",
    "query_knowledge_base",
    "convert_markdown_to_html",
    "save_as_docx",
  ],
});

type Handlers = Parameters<typeof startApp>[0];

async function openSettings(handlers: Handlers = {}, tab?: string) {
  const app = await startApp(handlers);
  await app.user.click(screen.getByText(/Settings & Profile|設定 & プロファイル/));
  if (tab) {
    await app.user.click(screen.getByRole("button", { name: tab }));
  }
  return app;
}

function savedConfigs(backend: { callsOf: (cmd: string) => Record<string, unknown>[] }): AppConfig[] {
  return backend.callsOf("update_config").map((args) => args.config as AppConfig);
}

function catalogue() {
  return Object.fromEntries(
    screen.getAllByTestId(/^tool-/).map((button) => [button.dataset.testid!.slice(5), button.getAttribute("aria-pressed")]),
  );
}

describe("settings dialog", () => {
  it("shows the first-run settings: Private on, no language chosen, eight tools on", async () => {
    const { user } = await openSettings({ get_config: () => FIRST_RUN });
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    expect(within(dialog).getByRole("heading", { name: "General Settings" })).toBeInTheDocument();
    expect(within(dialog).getAllByRole("button", { name: "Private" }).map((b) => b.getAttribute("aria-pressed"))).toEqual([
      "true",
      "true",
      "true",
      "true",
    ]);
    expect(screen.getByLabelText("Preferred Language")).toHaveValue("");

    await user.click(screen.getByRole("button", { name: "Managed Tools" }));
    expect(within(dialog).getByRole("heading", { name: "Standard Tools" })).toBeInTheDocument();
    expect(catalogue()).toEqual({
      web_search: "true",
      fetch_web_page: "true",
      query_knowledge_base: "true",
      read_file: "true",
      list_directory: "true",
      get_date_time: "true",
      get_system_info: "true",
      get_weather: "true",
      read_clipboard: "true",
      export_artifact_to_docx: "false",
      export_artifact_to_html: "false",
      save_as_docx: "true",
      convert_markdown_to_html: "true",
    });
    expect(screen.getByTestId("tool-read_file")).toHaveTextContent(
      "read_fileReads content of a local file. Automatically analyzed when path is provided.",
    );
    expect(screen.getByTestId("tool-export_artifact_to_docx")).toHaveTextContent(/^export_artifact_to_docx$/);
  });

  it("sends saves one after another under slow answers, so the newest record is the one stored last", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const answers: Deferred<unknown>[] = [];
    const stored: string[] = [];
    const { backend, user } = await openSettings({
      update_config: (args) => {
        // The back end writes when it receives a record; what it answers after that does not matter.
        stored.push((args.config as AppConfig).user_profile.name);
        const answer = deferred<unknown>();
        answers.push(answer);
        return answer.promise;
      },
    });
    await user.type(screen.getByLabelText("User Name"), "Ann");
    // The page's copy follows every keystroke at once...
    expect(screen.getByLabelText("User Name")).toHaveValue("Ann");
    // ...while only the first save is under way.
    expect(stored).toEqual(["A"]);

    await act(async () => answers[0].reject("Permission denied (os error 13)"));
    await settle();
    expect(stored).toEqual(["A", "An"]);
    await act(async () => answers[1].resolve(null));
    await settle();
    expect(stored).toEqual(["A", "An", "Ann"]);
    await act(async () => answers[2].resolve(null));
    await settle();

    // One whole record per change, every other field as loaded.
    expect(savedConfigs(backend)).toEqual(
      ["A", "An", "Ann"].map((name) => ({ ...defaultConfig(), user_profile: { ...defaultConfig().user_profile, name } })),
    );
  });

  it("orders the header's model choice and the settings' saves in the same line", async () => {
    const first = deferred<unknown>();
    const stored: AppConfig[] = [];
    const { user } = await openSettings({
      get_ollama_models: () => ["llama3:8b", "qwen2:7b"],
      update_config: (args) => {
        stored.push(args.config as AppConfig);
        return stored.length === 1 ? first.promise : null;
      },
    });
    await user.click(within(screen.getByTestId("profile-name")).getByRole("button", { name: "Private" }));
    await user.click(screen.getAllByRole("button", { name: "Close" })[0]);
    await user.selectOptions(screen.getByTestId("model-picker"), "qwen2:7b");
    expect(stored).toHaveLength(1);
    await act(async () => first.resolve(null));
    await settle();
    expect(stored.map((c) => [c.user_profile.hide_name, c.last_selected_model])).toEqual([
      [false, ""],
      [false, "qwen2:7b"],
    ]);
  });

  it("switches the whole page at once when the language changes, then stores the choice", async () => {
    const languageAtSave: (string | null)[] = [];
    const { backend, user } = await openSettings({
      get_config: () => defaultConfig({ user_profile: { ...defaultConfig().user_profile, language: "Japanese" } }),
      update_config: () => {
        languageAtSave.push(localStorage.getItem("kestrune.language"));
        return null;
      },
    });
    const dialog = screen.getByRole("dialog", { name: "設定" });
    expect(within(dialog).getByLabelText("優先言語")).toHaveValue("Japanese");

    await user.selectOptions(within(dialog).getByLabelText("優先言語"), "English");
    expect(screen.getByRole("dialog", { name: "Settings" })).toHaveTextContent("Preferred Language");
    expect(screen.getByText("Settings & Profile")).toBeInTheDocument();
    await user.selectOptions(screen.getByLabelText("Preferred Language"), "Japanese");
    expect(screen.getByRole("dialog", { name: "設定" })).toBeInTheDocument();

    expect(savedConfigs(backend).map((c) => c.user_profile.language)).toEqual(["English", "Japanese"]);
    // Each save found the interface already switched (and the switch remembered for the next start).
    expect(languageAtSave).toEqual(["en", "ja"]);
    expect(localStorage.getItem("kestrune.language")).toBe("ja");
  });

  // With nothing stored nothing is chosen, so either language is a change the list reports and stores.
  it.each([
    ["Japanese", "ja"],
    ["English", "en"],
  ])("with no stored language shows no choice; picking %s stores it", async (language, code) => {
    const { backend, user, i18n } = await openSettings();
    const select = screen.getByTestId("profile-language").querySelector("select")!;
    expect(select).toHaveValue("");
    await user.selectOptions(select, language);
    await settle();
    expect(savedConfigs(backend).map((c) => c.user_profile.language)).toEqual([language]);
    expect(i18n.language).toBe(code);
    expect(screen.getByTestId("profile-language").querySelector("select")).toHaveValue(language);
  });

  it("flips the Private flags and the automatic approval, each with one save", async () => {
    const { backend, user } = await openSettings();
    await user.click(within(screen.getByTestId("profile-age")).getByRole("button", { name: "Private" }));
    await user.click(within(screen.getByTestId("profile-language")).getByRole("button", { name: "Private" }));
    await user.click(screen.getByRole("switch", { name: "Auto-Approve Research Plan" }));
    await user.click(screen.getByRole("switch", { name: "Auto-Approve Research Plan" }));
    await settle();
    const saved = savedConfigs(backend);
    expect(saved.map((c) => [c.user_profile.hide_age, c.user_profile.hide_language, c.auto_approve_research])).toEqual([
      [false, true, false],
      [false, false, false],
      [false, false, true],
      [false, false, false],
    ]);
    expect(within(screen.getByTestId("profile-age")).getByRole("button", { name: "Private" })).toHaveAttribute(
      "aria-pressed",
      "false",
    );
  });

  it("stores an address box when it loses the focus, typed or not, also when Close takes the focus", async () => {
    const { backend, user } = await openSettings();
    const search = screen.getByLabelText("Web Search Endpoint (use {})");
    await user.clear(search);
    await user.type(search, "https://search.example/?q={{}");
    expect(backend.commands()).not.toContain("update_config");
    await user.click(screen.getAllByRole("button", { name: "Close" })[1]);
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(savedConfigs(backend).map((c) => c.search_endpoint_url)).toEqual(["https://search.example/?q={}"]);

    // The dialog opens again on the tab last chosen.
    await user.click(screen.getByText(/Settings & Profile/));
    await user.click(screen.getByRole("button", { name: "Engine & Search" }));
    const url = screen.getByLabelText("AI API Base URL (Ollama/OpenAI Compatible)");
    await user.click(url);
    await user.tab();
    await user.clear(url);
    await user.tab();
    await settle();
    expect(savedConfigs(backend).map((c) => c.ollama_base_url)).toEqual([
      "http://localhost:11434",
      "http://localhost:11434",
      "",
    ]);
    expect(savedConfigs(backend).at(-1)!.search_endpoint_url).toBe("https://search.example/?q={}");

    await user.click(screen.getAllByRole("button", { name: "Close" })[0]);
    await user.click(screen.getByText(/Settings & Profile/));
    expect(screen.getByRole("heading", { name: "Engine & Search" })).toBeInTheDocument();
  });

  it("switches catalogue tools by name, keeping names it does not show and counting repeats once", async () => {
    const config = defaultConfig({ enabled_tools: ["my_extension", "web_search", "read_file", "web_search"] });
    const { backend, user } = await openSettings({ get_config: () => config }, "Managed Tools");
    await user.click(screen.getByTestId("tool-web_search"));
    expect(screen.getByTestId("tool-web_search")).toHaveAttribute("aria-pressed", "false");
    await user.click(screen.getByTestId("tool-web_search"));
    await user.click(screen.getByTestId("tool-export_artifact_to_html"));
    await settle();
    const saved = savedConfigs(backend);
    expect(saved.map((c) => c.enabled_tools)).toEqual([
      ["my_extension", "read_file"],
      ["my_extension", "read_file", "web_search"],
      ["my_extension", "read_file", "web_search", "export_artifact_to_html"],
    ]);
    expect(saved.at(-1)).toEqual({ ...config, enabled_tools: saved.at(-1)!.enabled_tools });
  });
});

describe("knowledge folder", () => {
  it("stores a picked folder, and nothing when the picker is cancelled or fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const picks: unknown[] = [null, "", "/home/ann/Documents/notes"];
    const { backend, user } = await openSettings(
      {
        pick_knowledge_folder: () => {
          if (picks.length === 0) throw "dialog failed";
          return picks.shift();
        },
      },
      "Engine & Search",
    );
    expect(screen.getByTestId("knowledge-folder")).toHaveTextContent("No folder selected");
    expect(screen.queryByRole("button", { name: "Sync" })).toBeNull();
    for (let i = 0; i < 4; i += 1) {
      await user.click(screen.getByRole("button", { name: "Select" }));
      await settle();
    }
    expect(backend.callsOf("pick_knowledge_folder")).toHaveLength(4);
    expect(savedConfigs(backend)).toEqual([{ ...defaultConfig(), knowledge_folder: "/home/ann/Documents/notes" }]);
    expect(screen.getByTestId("knowledge-folder")).toHaveTextContent("/home/ann/Documents/notes");
    expect(screen.getByRole("button", { name: "Sync" })).toBeInTheDocument();
  });

  it("turns the sync icon while any indexing run goes on, and alerts the back end's refusal", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    const { backend, user } = await openSettings(
      {
        get_config: () => defaultConfig({ knowledge_folder: "/data/docs" }),
        sync_knowledge_base: () => null,
      },
      "Engine & Search",
    );
    const icon = () => screen.getByTestId("sync-icon");
    expect(icon()).not.toHaveClass("animate-spin");
    act(() => emitForTest("rag-status", { status: "indexing", progress: 0, total: 3 }));
    expect(icon()).toHaveClass("animate-spin");
    await user.click(screen.getByRole("button", { name: "Sync" }));
    await settle();
    expect(backend.callsOf("sync_knowledge_base")).toEqual([{}]);
    expect(alert).not.toHaveBeenCalled();
    act(() => emitForTest("rag-status", { status: "idle", progress: 3, total: 3 }));
    expect(icon()).not.toHaveClass("animate-spin");

    backend.setHandler("sync_knowledge_base", () => {
      throw "Knowledge folder not selected";
    });
    await user.click(screen.getByRole("button", { name: "Sync" }));
    await settle();
    expect(alert).toHaveBeenCalledWith("Knowledge folder not selected");
  });
});

const serverTool: CustomToolDefinition = {
  name: "files_server",
  description: "Files",
  tool_type: "mcp",
  input_schema: { type: "object" },
  mcp_config: { command: "npx", args: ["-y", "server"], env: { ROOT: "/srv" } },
  mcp_tools_cache: [{ name: "read" }],
};
const scriptTool: CustomToolDefinition = {
  name: "weather_cli",
  description: "Weather",
  tool_type: "script",
  input_schema: { type: "object", properties: { city: { type: "string" } } },
  runtime: "python",
  script: "weather_cli.js",
};
const untyped: CustomToolDefinition = { name: "plain", description: "", tool_type: "", input_schema: {} };
const otherType: CustomToolDefinition = { name: "odd", description: "", tool_type: "wasm", input_schema: {}, script: "odd.js" };

function cards() {
  return screen.queryAllByTestId("custom-tool").map((card) => ({
    text: card.textContent,
    icon: card.querySelector("[data-testid$='-icon']")!.getAttribute("data-testid"),
  }));
}

function editorTitle() {
  return screen.getByRole("dialog", { name: /Add Extension|Edit/ }).querySelector("h2")!.textContent;
}

describe("custom tools and the tool editor", () => {
  it("lists the custom tools with their type and opens each in the editor, reading a script tool's source", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { backend, user } = await openSettings(
      {
        list_custom_tools: () => [serverTool, scriptTool, untyped, otherType],
        get_custom_tool_script: (args) => `print(${JSON.stringify(args.scriptName)})`,
      },
      "Extensions / MCP",
    );
    expect(cards()).toEqual([
      { text: "files_servermcp", icon: "server-icon" },
      { text: "weather_cliscript", icon: "script-icon" },
      { text: "plainscript", icon: "script-icon" },
      { text: "oddwasm", icon: "script-icon" },
    ]);

    await user.click(within(screen.getAllByTestId("custom-tool")[1]).getByTestId("edit-tool"));
    await settle();
    expect(backend.callsOf("get_custom_tool_script")).toEqual([{ scriptName: "weather_cli.js" }]);
    expect(screen.getByLabelText("Runtime")).toHaveValue("python");
    expect(screen.getByLabelText("Source Code")).toHaveValue('print("weather_cli.js")');
    expect(screen.getByLabelText("Input Schema (JSON)")).toHaveValue(
      '{\n  "type": "object",\n  "properties": {\n    "city": {\n      "type": "string"\n    }\n  }\n}',
    );
    await user.click(screen.getByRole("button", { name: "Cancel" }));

    // A type other than the two: neither type marked, the script form, no source read.
    await user.click(within(screen.getAllByTestId("custom-tool")[3]).getByTestId("edit-tool"));
    await settle();
    expect(backend.callsOf("get_custom_tool_script")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "External MCP Server" })).toHaveAttribute("aria-pressed", "false");
    expect(screen.getByRole("button", { name: "Inline Script" })).toHaveAttribute("aria-pressed", "false");
    expect(screen.getByLabelText("Source Code")).toHaveValue("");
    await user.click(screen.getByTestId("close-tool-editor"));

    // A script that cannot be read leaves the editor closed.
    backend.setHandler("get_custom_tool_script", () => {
      throw "No such file or directory (os error 2)";
    });
    await user.click(within(screen.getAllByTestId("custom-tool")[1]).getByTestId("edit-tool"));
    await settle();
    expect(screen.queryByLabelText("Source Code")).toBeNull();
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeInTheDocument();
  });

  it("saves a new tool server only with a name, then closes and lists the stored tools anew", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    let failSave = true;
    const { backend, user } = await openSettings(
      {
        save_custom_tool: () => {
          if (failSave) throw "Invalid tool name";
          return null;
        },
      },
      "Extensions / MCP",
    );
    expect(cards()).toEqual([]);
    await user.click(screen.getByRole("button", { name: "Add Extension" }));
    expect(editorTitle()).toBe("Add Extension");
    await user.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    expect(backend.commands()).not.toContain("save_custom_tool");

    await user.type(screen.getByLabelText("Name"), "fs");
    expect(editorTitle()).toBe("Edit");
    await user.type(screen.getByLabelText("Command (npx, python, etc.)"), "npx");
    await user.type(screen.getByLabelText("Arguments (space separated)"), "-y  pkg");
    await user.type(screen.getByLabelText("Environment Variables (KEY=VALUE, newline separated)"), "TOKEN=");
    // The half-typed line stays on screen although it stores nothing yet.
    expect(screen.getByLabelText("Environment Variables (KEY=VALUE, newline separated)")).toHaveValue("TOKEN=");
    await user.type(screen.getByLabelText("Environment Variables (KEY=VALUE, newline separated)"), " abc {Enter}MODE=a=b");

    await user.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    expect(screen.getByLabelText("Name")).toHaveValue("fs");
    failSave = false;
    backend.setHandler("list_custom_tools", () => [{ ...serverTool, name: "fs" }]);
    await user.click(screen.getByRole("button", { name: "Save" }));
    await settle();

    const expected = {
      definition: {
        name: "fs",
        description: "",
        tool_type: "mcp",
        input_schema: { type: "object", properties: {}, required: [] },
        mcp_config: { command: "npx", args: ["-y", "", "pkg"], env: { TOKEN: "abc", MODE: "a=b" } },
        script: "fs.js",
      },
      scriptContent: null,
    };
    expect(backend.callsOf("save_custom_tool")).toEqual([expected, expected]);
    expect(screen.queryByLabelText("Name")).toBeNull();
    expect(backend.commands().slice(-2)).toEqual(["save_custom_tool", "list_custom_tools"]);
    expect(cards().map((c) => c.text)).toEqual(["fsmcp"]);
  });

  it("saves a script tool with its source and the last schema that read as JSON, keeping the unfinished text shown", async () => {
    const { backend, user } = await openSettings({ save_custom_tool: () => null }, "Extensions / MCP");
    await user.click(screen.getByRole("button", { name: "Add Extension" }));
    await user.click(screen.getByRole("button", { name: "Inline Script" }));
    expect(screen.getByLabelText("Runtime")).toHaveValue("node");
    expect(screen.getByLabelText("Source Code")).toHaveValue("// Custom Tool Script\n");
    await user.type(screen.getByLabelText("Name"), "calc");
    await user.type(screen.getByLabelText("Source Code"), "console.log(1)");

    const schema = screen.getByLabelText("Input Schema (JSON)");
    await user.clear(schema);
    await user.type(schema, '{{"type": "object", "required": [["x"]}');
    await user.type(schema, "{Backspace}");
    // The box keeps the brace-less text; the schema keeps the last one that read.
    expect(schema).toHaveValue('{"type": "object", "required": ["x"]');
    await user.click(screen.getByRole("button", { name: "Save" }));
    await settle();

    expect(backend.callsOf("save_custom_tool")).toEqual([
      {
        definition: {
          name: "calc",
          description: "",
          tool_type: "script",
          input_schema: { type: "object", required: ["x"] },
          mcp_config: { command: "", args: [], env: {} },
          script: "calc.js",
        },
        scriptContent: "// Custom Tool Script\nconsole.log(1)",
      },
    ]);
  });

  it("keeps a listed definition's other fields, and gives one without a server configuration an empty one", async () => {
    const { backend, user } = await openSettings(
      { list_custom_tools: () => [scriptTool, { ...serverTool, mcp_config: null }], save_custom_tool: () => null },
      "Extensions / MCP",
    );
    await user.click(within(screen.getAllByTestId("custom-tool")[1]).getByTestId("edit-tool"));
    expect(screen.getByLabelText("Command (npx, python, etc.)")).toHaveValue("");
    await user.type(screen.getByLabelText("Arguments (space separated)"), "serve");
    await user.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    expect(backend.callsOf("save_custom_tool")[0]).toEqual({
      definition: { ...serverTool, mcp_config: { command: "", args: ["serve"], env: {} } },
      scriptContent: null,
    });
  });
});
