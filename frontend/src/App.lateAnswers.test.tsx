import { afterEach, describe, expect, it, vi } from "vitest";
import { screen, within } from "@testing-library/react";
import type userEvent from "@testing-library/user-event";
import { setTransport } from "./bridge";
import { deferred, defaultConfig } from "./test/fakeBackend";
import { PLACEHOLDER, settle, startApp } from "./test/app";
import type { AppConfig, CustomToolDefinition } from "./types";

// The back end answers commands on threads of their own, so answers can overtake each other. These tests hold
// answers back and release them out of order: whatever the order, what the user did last stays.

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

type Args = Record<string, unknown>;
type User = ReturnType<typeof userEvent.setup>;

interface Held {
  args: Args;
  release: () => Promise<void>;
}

// A command whose answers wait for the test. Each answer is worked out when the command arrives, as the back end
// would (it reads the files, or asks the server, then), and delivered when the test releases it.
function holdBack(answer: (args: Args) => unknown) {
  const held: Held[] = [];
  const handler = (args: Args) => {
    const reply = deferred<unknown>();
    let settleReply: () => void;
    try {
      const value = answer(args);
      settleReply = () => reply.resolve(value);
    } catch (error) {
      settleReply = () => reply.reject(error);
    }
    let released = false;
    held.push({
      args,
      release: async () => {
        if (!released) {
          released = true;
          settleReply();
        }
        await settle();
      },
    });
    return reply.promise;
  };
  return { held, handler };
}

function input(): HTMLTextAreaElement {
  return screen.getByPlaceholderText(PLACEHOLDER);
}

async function send(user: User, text: string): Promise<void> {
  await user.type(input(), `${text}{Enter}`);
  await settle();
}

describe("settings read again by Retry Connection", () => {
  const NEW_URL = "http://gpu-box:11434";

  // The settings file: get_config reads it when the command arrives; a save writes it when the test releases it.
  function settingsFile() {
    let file = defaultConfig({ last_selected_model: "llama3:8b" });
    const saves: Held[] = [];
    const reads = holdBack(() => file);
    return {
      saves: { held: saves },
      reads,
      handlers: {
        get_config: () => file,
        check_ollama: () => false,
        get_ollama_models: () => ["llama3:8b", "qwen2:7b"],
        update_config: (args: Args) => {
          const reply = deferred<unknown>();
          let written = false;
          saves.push({
            args,
            release: async () => {
              if (!written) {
                written = true;
                file = args.config as AppConfig;
                reply.resolve(null);
              }
              await settle();
            },
          });
          return reply.promise;
        },
      },
    };
  }

  async function changeAddress(user: User): Promise<void> {
    await user.click(screen.getByText("Settings & Profile"));
    await user.click(screen.getByRole("button", { name: "Engine & Search" }));
    const url = screen.getByLabelText("AI API Base URL (Ollama/OpenAI Compatible)");
    await user.clear(url);
    await user.type(url, NEW_URL);
    // Close takes the focus, which stores the address.
    await user.click(screen.getAllByRole("button", { name: "Close" })[0]);
  }

  async function retry(user: User): Promise<void> {
    await user.click(screen.getByRole("button", { name: "Retry Connection" }));
    await settle();
  }

  type File = ReturnType<typeof settingsFile>;
  type Backend = Awaited<ReturnType<typeof startApp>>["backend"];

  it.each([
    [
      "while the change is being saved",
      async (user: User, file: File) => {
        await changeAddress(user);
        await retry(user);
        for (const save of file.saves.held) await save.release();
      },
    ],
    [
      "and the change is made while the read is under way",
      async (user: User, file: File, backend: Backend) => {
        backend.setHandler("get_config", file.reads.handler);
        await retry(user);
        await changeAddress(user);
        await file.reads.held[0].release();
        for (const save of file.saves.held) await save.release();
      },
    ],
  ])("never put back an address the user changed, when Retry is pressed %s", async (_name, steps) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const file = settingsFile();
    const { backend, user } = await startApp(file.handlers);
    await steps(user, file, backend);
    await settle();

    await user.click(screen.getByText("Settings & Profile"));
    await user.click(screen.getByRole("button", { name: "Engine & Search" }));
    expect(screen.getByLabelText("AI API Base URL (Ollama/OpenAI Compatible)")).toHaveValue(NEW_URL);
    // The next change of any setting stores the new address with it.
    await user.click(screen.getByRole("button", { name: "General Settings" }));
    await user.click(screen.getByRole("switch", { name: "Auto-Approve Research Plan" }));
    for (const save of file.saves.held) await save.release();
    const saved = backend.callsOf("update_config").map((args) => args.config as AppConfig);
    expect(saved.at(-1)).toMatchObject({ ollama_base_url: NEW_URL, auto_approve_research: true });
  });

  it("keeps a model picked while the model list is being read", async () => {
    const file = settingsFile();
    const models = holdBack(() => ["llama3:8b", "qwen2:7b"]);
    const { backend, user } = await startApp(file.handlers);
    expect(screen.getByTestId("model-picker")).toHaveValue("llama3:8b");
    backend.setHandler("get_ollama_models", models.handler);
    await retry(user);
    await user.selectOptions(screen.getByTestId("model-picker"), "qwen2:7b");
    for (const save of file.saves.held) await save.release();
    await models.held[0].release();
    expect(screen.getByTestId("model-picker")).toHaveValue("qwen2:7b");
    const saved = backend.callsOf("update_config").map((args) => args.config as AppConfig);
    expect(saved.map((c) => c.last_selected_model)).toEqual(["qwen2:7b"]);
  });
});

describe("the tool editor", () => {
  const alpha: CustomToolDefinition = {
    name: "alpha_script",
    description: "Alpha",
    tool_type: "script",
    input_schema: { type: "object", properties: { a: { type: "string" } } },
    runtime: "python",
    script: "alpha.js",
  };
  const bravo: CustomToolDefinition = {
    name: "bravo_server",
    description: "Bravo",
    tool_type: "mcp",
    input_schema: { type: "object" },
    mcp_config: { command: "uvx", args: ["bravo"], env: { B_KEY: "b" } },
  };
  const charlie: CustomToolDefinition = {
    name: "charlie_script",
    description: "Charlie",
    tool_type: "script",
    input_schema: { type: "object", properties: { c: { type: "number" } } },
    script: "charlie.js",
  };

  // What every box of the editor shows (null for a box the form does not have).
  function boxes() {
    const value = (label: string) => (screen.queryByLabelText(label) as HTMLInputElement | null)?.value ?? null;
    return {
      name: value("Name"),
      description: value("Description"),
      command: value("Command (npx, python, etc.)"),
      args: value("Arguments (space separated)"),
      env: value("Environment Variables (KEY=VALUE, newline separated)"),
      runtime: value("Runtime"),
      schema: value("Input Schema (JSON)"),
      code: value("Source Code"),
    };
  }
  const script = (tool: CustomToolDefinition, code: string) => ({
    name: tool.name,
    description: tool.description,
    command: null,
    args: null,
    env: null,
    runtime: tool.runtime ?? "node",
    schema: JSON.stringify(tool.input_schema, null, 2),
    code,
  });
  const server = (tool: CustomToolDefinition) => ({
    name: tool.name,
    description: tool.description,
    command: tool.mcp_config!.command,
    args: tool.mcp_config!.args.join(" "),
    env: Object.entries(tool.mcp_config!.env).map(([k, v]) => `${k}=${v}`).join("\n"),
    runtime: null,
    schema: null,
    code: null,
  });
  const newTool = { name: "", description: "", command: "", args: "", env: "", runtime: null, schema: null, code: null };

  type Step = (ctx: { user: User; texts: Held[] }) => Promise<unknown>;
  const editAt = (position: number): Step => ({ user }) =>
    user.click(within(screen.getAllByTestId("custom-tool")[position]).getByTestId("edit-tool"));
  const addTool: Step = ({ user }) => user.click(screen.getByRole("button", { name: "Add Extension" }));
  const releaseText = (at: number): Step => ({ texts }) => texts[at].release();

  it.each([
    ["Edit on a script tool, then Edit on a server before its text arrives", [editAt(0), editAt(1), releaseText(0)], server(bravo)],
    ["Edit on a script tool, then Add before its text arrives", [editAt(0), addTool, releaseText(0)], newTool],
    [
      "Edit on two script tools, the second text first",
      [editAt(0), editAt(2), releaseText(1), releaseText(0)],
      script(charlie, "charlie.js source"),
    ],
    [
      "Edit on two script tools, the first text first",
      [editAt(0), editAt(2), releaseText(0), releaseText(1)],
      script(charlie, "charlie.js source"),
    ],
    // Pressed from the keyboard: the settings dialog beneath the open editor still takes the focus.
    ["Edit on a server, then Add beneath the open editor", [editAt(1), addTool], newTool],
    [
      "Edit on a script tool, then Edit on another beneath the open editor",
      [editAt(0), releaseText(0), editAt(2), releaseText(1)],
      script(charlie, "charlie.js source"),
    ],
  ])("shows the tool it was last opened on, in every box: %s", async (_name, steps, expected) => {
    const texts = holdBack((args) => `${String(args.scriptName)} source`);
    const { user } = await startApp({
      list_custom_tools: () => [alpha, bravo, charlie],
      get_custom_tool_script: texts.handler,
    });
    await user.click(screen.getByText("Settings & Profile"));
    await user.click(screen.getByRole("button", { name: "Extensions / MCP" }));
    for (const step of steps) {
      await step({ user, texts: texts.held });
    }
    await settle();
    expect(boxes()).toEqual(expected);
  });
});

describe("screen only", () => {
  it("shows the newest server check, whatever order the checks answer in", async () => {
    let online = false;
    const checks = holdBack(() => online);
    const { backend, user } = await startApp({ send_message: () => ({ answer: "Answer", trace: [] }) });
    backend.setHandler("check_ollama", checks.handler);
    await send(user, "First");
    online = true;
    await send(user, "Second");
    await checks.held[1].release();
    await checks.held[0].release();
    expect(screen.getByText("Engine Online")).toBeInTheDocument();
  });

  it("lists a tool saved while an older list read is under way", async () => {
    let tools: CustomToolDefinition[] = [];
    const lists = holdBack(() => tools);
    const { user } = await startApp({
      list_custom_tools: lists.handler,
      save_custom_tool: (args) => {
        tools = [args.definition as CustomToolDefinition];
        return null;
      },
    });
    await user.click(screen.getByText("Settings & Profile"));
    await user.click(screen.getByRole("button", { name: "Extensions / MCP" }));
    await user.click(screen.getByRole("button", { name: "Add Extension" }));
    await user.type(screen.getByLabelText("Name"), "fresh_tool");
    await user.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    await lists.held[1].release();
    await lists.held[0].release();
    expect(screen.getAllByTestId("custom-tool").map((card) => card.textContent)).toEqual(["fresh_toolmcp"]);
  });
});
