import { afterEach, describe, expect, it, vi } from "vitest";
import { act, screen, within } from "@testing-library/react";
import { emitForTest, setTransport } from "./bridge";
import { deferred, defaultConfig } from "./test/fakeBackend";
import { PLACEHOLDER, settle, startApp } from "./test/app";

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

function modelOptions(): string[] {
  return within(screen.getByTestId("model-picker"))
    .queryAllByRole("option")
    .map((option) => option.textContent ?? "");
}

describe("start-up", () => {
  it("loads in order: settings and tools, the two subscriptions, then engine, conversations and models", async () => {
    const { backend } = await startApp({
      get_chat_histories: () => [{ id: "c1", title: "Earlier research", messages: [], updated_at: "" }],
    });
    expect(backend.calls.map((c) => (c.cmd === "plugin:event|listen" ? `listen ${String(c.args.event)}` : c.cmd))).toEqual([
      "get_config",
      "list_custom_tools",
      "listen trace-step",
      "listen rag-status",
      "check_ollama",
      "get_chat_history_summaries",
      "get_ollama_models",
    ]);
    expect(backend.calls[2].args).toMatchObject({ target: { kind: "Any" } });
    expect(screen.getByText("Engine Online")).toBeInTheDocument();
    expect(screen.getByText("Earlier research")).toBeInTheDocument();
    expect(screen.getByText("How can I help you today?")).toBeInTheDocument();
  });

  it("ends the sequence at a failing engine check, keeping the settings it already has", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { backend, user } = await startApp({
      check_ollama: () => {
        throw "no HTTP client";
      },
    });
    expect(backend.commands()).toEqual(["get_config", "list_custom_tools", "check_ollama"]);
    expect(error).toHaveBeenCalledWith("no HTTP client");
    expect(screen.getByText("Engine Offline")).toBeInTheDocument();
    expect(screen.getByText("Welcome to Kestrune")).toBeInTheDocument();
    // The settings arrived, so the settings dialog can open.
    await user.click(screen.getByText(/Settings & Profile/));
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeInTheDocument();
  });

  it("with the model server down shows the set-up guide, an empty picker, and refuses to send", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { backend, user } = await startApp({
      check_ollama: () => false,
      get_chat_histories: () => [{ id: "c1", title: "Kept conversation", messages: [], updated_at: "" }],
      get_ollama_models: () => {
        throw "error sending request";
      },
    });
    expect(screen.getByText("Engine Offline")).toBeInTheDocument();
    expect(screen.getByText("Kept conversation")).toBeInTheDocument();
    expect(modelOptions()).toEqual([]);
    await user.type(screen.getByPlaceholderText(PLACEHOLDER), "hello{Enter}");
    await user.click(screen.getByTestId("send-button"));
    expect(backend.commands()).not.toContain("send_message");

    // Retry after the server has started: the whole loader runs again and the welcome view replaces the guide.
    backend.setHandler("check_ollama", () => true);
    backend.setHandler("get_ollama_models", () => ["llama3:8b"]);
    await user.click(screen.getByRole("button", { name: "Retry Connection" }));
    await settle();
    expect(backend.commands().slice(-4)).toEqual(["get_config", "check_ollama", "get_chat_history_summaries", "get_ollama_models"]);
    expect(screen.getByText("How can I help you today?")).toBeInTheDocument();
    expect(modelOptions()).toEqual(["llama3:8b"]);
  });

  it("logs a failing custom-tool list and goes on", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await startApp({
      list_custom_tools: () => {
        throw "Failed to read dir";
      },
    });
    expect(error).toHaveBeenCalledWith("Failed to load custom tools", "Failed to read dir");
    expect(screen.getByText("Engine Online")).toBeInTheDocument();
  });

  it("chooses the model from the stored choice, else a command-r model, else the first; embedding models never show", async () => {
    await startApp({
      get_config: () => defaultConfig({ last_selected_model: "uninstalled:1b" }),
      get_ollama_models: () => ["nomic-embed-text:latest", "llama3:8b", "command-r:35b", "All-EMBED:1"],
    });
    expect(modelOptions()).toEqual(["llama3:8b", "command-r:35b"]);
    expect(screen.getByTestId("model-picker")).toHaveValue("command-r:35b");
  });

  it("keeps the earlier model when a retry finds only embedding models", async () => {
    const { backend, user } = await startApp({ check_ollama: () => false });
    expect(screen.getByTestId("model-picker")).toHaveValue("llama3:8b");
    backend.setHandler("get_ollama_models", () => ["nomic-embed-text:latest"]);
    await user.click(screen.getByRole("button", { name: "Retry Connection" }));
    await settle();
    expect(modelOptions()).toEqual([]);
    await user.type(screen.getByPlaceholderText(PLACEHOLDER), "still sends{Enter}");
    expect(backend.callsOf("send_message")).toEqual([
      { model: "llama3:8b", messages: [{ role: "user", content: "still sends" }] },
    ]);
  });

  it("ends both subscriptions when the page goes away", async () => {
    const { backend, unmount } = await startApp();
    unmount();
    await settle();
    expect(backend.calls.filter((c) => c.cmd === "plugin:event|unlisten").map((c) => c.args.event)).toEqual([
      "trace-step",
      "rag-status",
    ]);
  });

  it("keeps every trace step that arrives between two drawings, in order", async () => {
    const answer = deferred<unknown>();
    const { user } = await startApp({ send_message: () => answer.promise });
    await user.type(screen.getByPlaceholderText(PLACEHOLDER), "go{Enter}");
    act(() => {
      emitForTest("trace-step", { role: "thought", content: "first" });
      emitForTest("trace-step", { role: "plan", content: "PLAN: second" });
      emitForTest("trace-step", { role: "executor", content: "web_search third" });
    });
    expect(screen.getAllByTestId("trace-card").map((card) => card.textContent)).toEqual([
      "AI Thought (Reasoning)first",
      "Execution Plan (PLAN)PLAN: second",
      "Executing Toolweb_search third",
    ]);
  });

  it("shows the first frame before the settings arrive and draws the settings dialog once they do", async () => {
    const config = deferred<unknown>();
    const { user } = await startApp({ get_config: () => config.promise });
    await user.click(screen.getByText(/Settings & Profile/));
    expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull();
    config.resolve(defaultConfig());
    await settle();
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeInTheDocument();
  });
});
