import { afterEach, describe, expect, it, vi } from "vitest";
import { screen, within } from "@testing-library/react";
import { setTransport } from "./bridge";
import { defaultConfig } from "./test/fakeBackend";
import { PLACEHOLDER, settle, startApp } from "./test/app";
import type { ToolLogEntry } from "./types";

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

const japaneseProfile = () =>
  defaultConfig({ user_profile: { ...defaultConfig().user_profile, language: "Japanese" } });

describe("tool-call log", () => {
  it("shows one card per call, oldest first, with a green badge only for exactly \"success\"", async () => {
    const logs: ToolLogEntry[] = [
      { timestamp: "09:00:01", tool_name: "web_search", input: '{"query":"rust"}', output: "[]", status: "success" },
      { timestamp: "09:00:02", tool_name: "read_file", input: '{"path":"/x"}', output: "No such file", status: "error" },
      { timestamp: "09:00:03", tool_name: "odd", input: "{}", output: "x", status: "Success" },
    ];
    const { user } = await startApp({ get_mcp_logs: () => logs });
    await user.click(screen.getByTitle("View MCP Logs"));
    await settle();
    const cards = screen.getAllByTestId("log-entry");
    expect(cards.map((card) => within(card).getByTestId("log-status").textContent)).toEqual(["SUCCESS", "ERROR", "SUCCESS"]);
    expect(cards.map((card) => within(card).getByTestId("log-status").className.includes("text-green-400"))).toEqual([
      true,
      false,
      false,
    ]);
    expect(cards[1]).toHaveTextContent('09:00:02read_fileERRORInput{"path":"/x"}OutputNo such file');
    // The output is cut after six lines; the input never.
    expect(within(cards[0]).getByTestId("log-output")).toHaveClass("line-clamp-6");
    expect(within(cards[0]).getByTestId("log-input")).not.toHaveClass("line-clamp-6");

    await user.click(screen.getByTestId("close-logs"));
    expect(screen.queryByRole("dialog", { name: "MCP Execution Logs" })).toBeNull();
  });
});

describe("welcome view", () => {
  it.each([
    ["English", defaultConfig(), "Search for latest tech news", "Summarize my documents", "Set up knowledge folder"],
    ["Japanese", japaneseProfile(), "最新の技術ニュースを検索して", "資料の内容を要約して", "ナレッジフォルダを設定する"],
  ])("in %s, the first two cards fill the input without sending and the third opens the settings", async (_language, config, web, rag, setup) => {
    const { backend, user } = await startApp({ get_config: () => config });
    const input = screen.getByRole("textbox") as HTMLTextAreaElement;
    await user.click(screen.getByRole("button", { name: web }));
    expect(input).toHaveValue(web);
    await user.click(screen.getByRole("button", { name: rag }));
    expect(input).toHaveValue(rag);
    expect(backend.commands()).not.toContain("send_message");

    await user.click(screen.getByRole("button", { name: setup }));
    expect(screen.getByRole("dialog", { name: /^(Settings|設定)$/ })).toBeInTheDocument();
  });
});

describe("set-up guide", () => {
  it("shows the three steps while the model server is unreachable, and the welcome view after a successful retry", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { backend, user } = await startApp({
      check_ollama: () => false,
      get_ollama_models: () => {
        throw "error sending request";
      },
    });
    const guide = screen.getByTestId("onboarding-guide");
    expect(within(guide).getByRole("heading", { name: "Welcome to Kestrune" })).toBeInTheDocument();
    expect(within(guide).getAllByRole("heading", { level: 3 }).map((h) => h.textContent)).toEqual([
      "1. Install Ollama",
      "2. Download Model",
      "3. Check Connection",
    ]);
    expect(guide).toHaveTextContent("ollama pull gemma4:e2bollama pull nomic-embed-text:latest");
    const link = within(guide).getByRole("link", { name: "Go to Ollama Website" });
    expect(link).toHaveAttribute("target", "_blank");
    expect(link.getAttribute("href")).toMatch(/^https:\/\//);

    // Still down: nothing changes.
    await user.click(within(guide).getByRole("button", { name: "Retry Connection" }));
    await settle();
    expect(screen.getByTestId("onboarding-guide")).toBeInTheDocument();

    backend.setHandler("check_ollama", () => true);
    backend.setHandler("get_ollama_models", () => ["llama3:8b"]);
    const before = backend.commands().length;
    await user.click(within(guide).getByRole("button", { name: "Retry Connection" }));
    await settle();
    expect(backend.commands().slice(before)).toEqual(["get_config", "check_ollama", "get_chat_history_summaries", "get_ollama_models"]);
    expect(screen.queryByTestId("onboarding-guide")).toBeNull();
    expect(screen.getByRole("heading", { name: "How can I help you today?" })).toBeInTheDocument();
    expect(screen.getByPlaceholderText(PLACEHOLDER)).toBeInTheDocument();
  });
});
