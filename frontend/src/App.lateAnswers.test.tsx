import { afterEach, describe, expect, it, vi } from "vitest";
import { screen, within } from "@testing-library/react";
import type userEvent from "@testing-library/user-event";
import { setTransport } from "./bridge";
import { deferred, defaultConfig } from "./test/fakeBackend";
import { PLACEHOLDER, settle, startApp } from "./test/app";
import type { AppConfig, ChatHistory, CustomToolDefinition } from "./types";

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

// The folder of stored conversations: a store or a removal takes effect when the command arrives.
function conversationFiles(initial: ChatHistory[] = []) {
  let files = [...initial];
  const summaries = () => files.map(({ id, title, updated_at }) => ({ id, title, updated_at }));
  return {
    files: () => files,
    summaries,
    handlers: {
      get_chat_histories: () => files,
      update_chat_history: (args: Args) => {
        const history = args.history as ChatHistory;
        files = [history, ...files.filter((h) => h.id !== history.id)];
        return null;
      },
      remove_chat_history: (args: Args) => {
        files = files.filter((h) => h.id !== args.id);
        return null;
      },
    },
  };
}

function input(): HTMLTextAreaElement {
  return screen.getByPlaceholderText(PLACEHOLDER);
}

async function send(user: User, text: string): Promise<void> {
  await user.type(input(), `${text}{Enter}`);
  await settle();
}

function rows() {
  return screen.queryAllByTestId("chat-row").map((row) => ({
    title: row.textContent,
    current: within(row).getAllByRole("button")[0].getAttribute("aria-current") === "true",
  }));
}

function shownTexts() {
  return screen.queryAllByTestId("message").map((m) => m.textContent);
}

function storedCalls(backend: { callsOf: (cmd: string) => Args[] }): ChatHistory[] {
  return backend.callsOf("update_chat_history").map((args) => args.history as ChatHistory);
}

const AT = "2026-01-02T10:00:00.000Z";

describe("conversation list reads", () => {
  it.each([
    ["the read after A's store answers while the one after B's is under way", [0]],
    ["the read after B's store answers first, then the one after A's", [1, 0]],
  ])("never drop a conversation stored after they began: %s", async (_name, releaseOrder) => {
    const folder = conversationFiles();
    let answers = 0;
    const reads = holdBack(() => folder.summaries());
    const { backend, user } = await startApp({
      ...folder.handlers,
      send_message: () => ({ answer: `Answer ${++answers}`, trace: [] }),
    });
    backend.setHandler("get_chat_history_summaries", reads.handler);

    await send(user, "Alpha question");
    await user.click(screen.getByRole("button", { name: "New Chat" }));
    await send(user, "Bravo question");
    for (const at of releaseOrder) {
      await reads.held[at].release();
    }
    expect(rows()).toEqual([
      { title: "Bravo question", current: true },
      { title: "Alpha question", current: false },
    ]);

    // The follow-up in B goes to B's file under B's title.
    await send(user, "Charlie follow-up");
    const [alpha, bravo, followUp] = storedCalls(backend);
    expect(bravo.id).not.toBe(alpha.id);
    expect(followUp).toMatchObject({ id: bravo.id, title: "Bravo question" });
    expect(folder.files().map((h) => h.title)).toEqual(["Bravo question", "Alpha question"]);
  });
});

describe("a send whose store fails after the user opened another conversation", () => {
  const yankee: ChatHistory = {
    id: "y1",
    title: "Yankee chat",
    messages: [
      { role: "user", content: "Y question" },
      { role: "assistant", content: "Y answer" },
    ],
    updated_at: AT,
  };
  const xray: ChatHistory = {
    id: "x1",
    title: "Xray chat",
    messages: [
      { role: "user", content: "X first" },
      { role: "assistant", content: "X first answer" },
    ],
    updated_at: AT,
  };

  it.each([
    ["a stored conversation", true],
    ["a new conversation", false],
  ])("comes back to %s, and the next send never stores under the other's id", async (_name, xStored) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const folder = conversationFiles(xStored ? [xray, yankee] : [yankee]);
    const answer = deferred<unknown>();
    const { backend, user } = await startApp({ ...folder.handlers, send_message: () => answer.promise });
    if (xStored) {
      await user.click(screen.getByRole("button", { name: "Xray chat" }));
      await settle();
    }
    await send(user, "X question");
    await user.click(screen.getByRole("button", { name: "Yankee chat" }));
    await settle();
    expect(shownTexts()).toEqual(["Y question", "Y answer"]);

    backend.setHandler("update_chat_history", () => {
      throw "No space left on device (os error 28)";
    });
    answer.resolve({ answer: "X answer", trace: [] });
    await settle();
    const xBefore = xStored ? ["X first", "X first answer"] : [];
    expect(shownTexts()).toEqual([...xBefore, "X question", "X answer"]);
    // The sidebar marks the conversation on view, and only it.
    expect(rows().filter((r) => r.current).map((r) => r.title)).toEqual(xStored ? ["Xray chat"] : []);

    backend.setHandler("update_chat_history", folder.handlers.update_chat_history);
    backend.setHandler("send_message", () => ({ answer: "Next answer", trace: [] }));
    await send(user, "Next question");
    const last = storedCalls(backend).at(-1)!;
    expect(last.id).not.toBe("y1");
    expect(last.title).toBe(xStored ? "Xray chat" : "Next question");
    if (xStored) {
      expect(last.id).toBe("x1");
    }
    expect(last.messages.map((m) => m.content)).toEqual([...xBefore, "X question", "X answer", "Next question", "Next answer"]);
    expect(folder.files().find((h) => h.id === "y1")).toEqual(yankee);
  });
});

describe("an artifact edit during a send in its conversation", () => {
  const report: ChatHistory = {
    id: "r1",
    title: "Report chat",
    messages: [
      { role: "user", content: "Write it" },
      { role: "assistant", content: 'Done.\n<artifact title="Draft">\n# Body\n</artifact>' },
    ],
    updated_at: AT,
  };

  it.each([
    ["renamed while the run goes on", "rename", "running"],
    ["deleted while the run goes on", "delete", "running"],
    ["renamed after leaving the conversation and opening it again", "rename", "reopened"],
    ["renamed while the answer is being stored", "rename", "storing"],
  ] as const)("survives the send: an artifact %s", async (_name, edit, moment) => {
    vi.spyOn(window, "prompt").mockReturnValue("Final");
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const folder = conversationFiles([report]);
    const answer = deferred<unknown>();
    const stores = holdBack(folder.handlers.update_chat_history);
    const { backend, user } = await startApp({ ...folder.handlers, send_message: () => answer.promise });
    await user.click(screen.getByRole("button", { name: "Report chat" }));
    await settle();
    await send(user, "More please");

    async function editArtifact(): Promise<void> {
      const row = screen.getAllByTestId("artifact-row")[0];
      await user.click(within(row).getByTestId(edit === "rename" ? "rename-artifact" : "delete-artifact"));
      await settle();
    }
    if (moment === "storing") {
      backend.setHandler("update_chat_history", stores.handler);
      answer.resolve({ answer: "New answer", trace: [] });
      await settle();
      await editArtifact();
      for (const store of stores.held) {
        await store.release();
      }
    } else {
      if (moment === "reopened") {
        await user.click(screen.getByRole("button", { name: "New Chat" }));
        await user.click(screen.getByRole("button", { name: "Report chat" }));
        await settle();
      }
      await editArtifact();
      answer.resolve({ answer: "New answer", trace: [] });
      await settle();
    }

    const edited = edit === "rename" ? 'Done.\n<artifact title="Final">\n# Body\n</artifact>' : "Done.\n";
    const expected = ["Write it", edited, "More please", "New answer"];
    expect(folder.files()[0].messages.map((m) => m.content)).toEqual(expected);
    expect(shownTexts()).toHaveLength(4);
    expect(screen.queryAllByTestId("artifact-row").map((row) => row.textContent!.split("History")[0])).toEqual(
      edit === "rename" ? ["Final"] : [],
    );
    // Opening it again shows what was stored.
    await user.click(screen.getByRole("button", { name: "New Chat" }));
    await user.click(screen.getByRole("button", { name: "Report chat" }));
    await settle();
    expect(screen.queryAllByTestId("artifact-row")).toHaveLength(edit === "rename" ? 1 : 0);
  });
});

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

  const xray: ChatHistory = {
    id: "x1",
    title: "Xray chat",
    messages: [
      { role: "user", content: "X question" },
      { role: "assistant", content: "X answer" },
    ],
    updated_at: AT,
  };
  const yankee: ChatHistory = {
    id: "y1",
    title: "Yankee chat",
    messages: [
      { role: "user", content: "Y question" },
      { role: "assistant", content: "Y answer" },
    ],
    updated_at: AT,
  };

  it.each([
    ["another conversation is opened and shown before the deletion ends", "shown"],
    ["another conversation is opened and still being read when the deletion ends", "reading"],
  ])("deleting the conversation on view keeps the one opened since: %s", async (_name, moment) => {
    const folder = conversationFiles([xray, yankee]);
    const removals = holdBack(folder.handlers.remove_chat_history);
    const opening = holdBack((args) => folder.files().find((h) => h.id === args.id));
    const { backend, user } = await startApp({ ...folder.handlers, remove_chat_history: removals.handler });
    await user.click(screen.getByRole("button", { name: "Xray chat" }));
    await settle();
    await user.click(within(screen.getAllByTestId("chat-row")[0]).getByTestId("delete-chat"));
    if (moment === "reading") {
      backend.setHandler("get_chat_history", opening.handler);
    }
    await user.click(screen.getByRole("button", { name: "Yankee chat" }));
    await settle();
    await removals.held[0].release();
    if (moment === "reading") {
      await opening.held[0].release();
    }
    expect(shownTexts()).toEqual(["Y question", "Y answer"]);
    expect(rows()).toEqual([{ title: "Yankee chat", current: true }]);
  });

  it("deleting a conversation while its own send runs keeps it on view when the answer comes back before the deletion ends", async () => {
    const folder = conversationFiles([xray]);
    const removals = holdBack(folder.handlers.remove_chat_history);
    const answer = deferred<unknown>();
    const { user } = await startApp({
      ...folder.handlers,
      remove_chat_history: removals.handler,
      send_message: () => answer.promise,
    });
    await user.click(screen.getByRole("button", { name: "Xray chat" }));
    await settle();
    await send(user, "More");
    await user.click(screen.getByTestId("delete-chat"));
    answer.resolve({ answer: "More answer", trace: [] });
    await settle();
    await removals.held[0].release();
    expect(shownTexts()).toEqual(["X question", "X answer", "More", "More answer"]);
    expect(rows()).toEqual([{ title: "Xray chat", current: true }]);
    expect(folder.files().map((h) => h.messages.length)).toEqual([4]);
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
