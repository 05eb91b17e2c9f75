import { afterEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen, within } from "@testing-library/react";
import { setTransport } from "./bridge";
import { deferred, defaultConfig } from "./test/fakeBackend";
import { settle, startApp } from "./test/app";
import type { ChatHistory } from "./types";

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

const withArtifact: ChatHistory = {
  id: "a1",
  title: "Report chat",
  messages: [
    { role: "user", content: "Write a report" },
    { role: "assistant", content: 'Done.\n<artifact title="Report">\n# Body\n</artifact>' },
  ],
  updated_at: "2026-01-02T10:00:00+01:00",
};
const plain: ChatHistory = {
  id: "p1",
  title: "Plain chat",
  messages: [
    { role: "user", content: '<artifact title="Mine">x</artifact>' },
    { role: "tool", content: "tool said" },
    { role: "assistant", content: "Plain answer" },
  ],
  updated_at: "2026-01-01T10:00:00+01:00",
};

function rows() {
  return screen.queryAllByTestId("chat-row").map((row) => ({
    title: row.textContent,
    current: within(row).getAllByRole("button")[0].getAttribute("aria-current") === "true",
  }));
}

function shownMessages() {
  return screen.queryAllByTestId("message").map((m) => `${m.dataset.role}: ${m.textContent}`);
}

describe("sidebar", () => {
  it("opens stored conversations, with the artifacts panel following their answers", async () => {
    const { user } = await startApp({ get_chat_histories: () => [withArtifact, plain] });
    expect(rows()).toEqual([
      { title: "Report chat", current: false },
      { title: "Plain chat", current: false },
    ]);

    await user.click(screen.getByRole("button", { name: "Report chat" }));

    await settle();
    expect(rows()[0].current).toBe(true);
    expect(screen.getByTestId("artifacts-panel")).toHaveTextContent("Report");
    expect(screen.getByTitle("Toggle Artifacts")).toBeInTheDocument();
    // Stored conversations keep no trace.
    expect(screen.queryByRole("button", { name: "Show Execution Trace" })).toBeNull();

    // An artifact in a user message counts for nothing; other roles are drawn on the left, unchanged.
    await user.click(screen.getByRole("button", { name: "Plain chat" }));
    await settle();
    expect(screen.queryByTestId("artifacts-panel")).toBeNull();
    expect(screen.queryByTitle("Toggle Artifacts")).toBeNull();
    expect(shownMessages()).toEqual(['user: <artifact title="Mine">x</artifact>', "tool: tool said", "assistant: Plain answer"]);

    await user.click(screen.getByRole("button", { name: "New Chat" }));
    expect(shownMessages()).toEqual([]);
    expect(rows().some((r) => r.current)).toBe(false);
  });

  it("lists titles only and reads a conversation's messages when it is opened; a send there keeps them", async () => {
    const stored = [withArtifact, plain];
    const { backend, user } = await startApp({
      get_chat_histories: () => stored,
      send_message: () => ({ answer: "Follow-up answer", trace: [] }),
    });
    expect(backend.commands()).not.toContain("get_chat_histories");
    expect(backend.commands()).not.toContain("get_chat_history");

    await user.click(screen.getByRole("button", { name: "Plain chat" }));
    await settle();
    expect(backend.callsOf("get_chat_history")).toEqual([{ id: "p1" }]);
    expect(shownMessages()).toEqual(['user: <artifact title="Mine">x</artifact>', "tool: tool said", "assistant: Plain answer"]);

    await user.type(screen.getByRole("textbox"), "And then?{Enter}");
    await settle();
    const sent = backend.callsOf("send_message")[0].messages as ChatHistory["messages"];
    expect(sent).toEqual([...plain.messages, { role: "user", content: "And then?" }]);
    const history = backend.callsOf("update_chat_history")[0].history as ChatHistory;
    expect(history).toMatchObject({ id: "p1", title: "Plain chat" });
    expect(history.messages.map((m) => m.content)).toEqual([
      '<artifact title="Mine">x</artifact>',
      "tool said",
      "Plain answer",
      "And then?",
      "Follow-up answer",
    ]);
    expect(backend.commands().slice(-2)).toEqual(["get_chat_history_summaries", "check_ollama"]);
  });

  it("shows only the conversation opened last, and nothing after New Chat, however the answers arrive", async () => {
    const slow = deferred<ChatHistory>();
    const { backend, user } = await startApp({ get_chat_histories: () => [withArtifact, plain] });
    backend.setHandler("get_chat_history", (args) => (args.id === "a1" ? slow.promise : plain));

    await user.click(screen.getByRole("button", { name: "Report chat" }));
    await user.click(screen.getByRole("button", { name: "Plain chat" }));
    await settle();
    slow.resolve(withArtifact);
    await settle();
    expect(rows()).toEqual([
      { title: "Report chat", current: false },
      { title: "Plain chat", current: true },
    ]);
    expect(shownMessages()).toHaveLength(3);
    expect(screen.queryByTestId("artifacts-panel")).toBeNull();

    const late = deferred<ChatHistory>();
    backend.setHandler("get_chat_history", () => late.promise);
    await user.click(screen.getByRole("button", { name: "Report chat" }));
    await user.click(screen.getByRole("button", { name: "New Chat" }));
    late.resolve(withArtifact);
    await settle();
    expect(shownMessages()).toEqual([]);
    expect(rows().some((r) => r.current)).toBe(false);
  });

  it("keeps the view when the conversation cannot be read any more", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { backend, user } = await startApp({ get_chat_histories: () => [withArtifact, plain] });
    await user.click(screen.getByRole("button", { name: "Plain chat" }));
    await settle();
    backend.setHandler("get_chat_history", () => {
      throw "Chat history not found: a1";
    });
    await user.click(screen.getByRole("button", { name: "Report chat" }));
    await settle();
    expect(error).toHaveBeenCalledWith("Chat history not found: a1");
    expect(rows()[1].current).toBe(true);
    expect(shownMessages()).toHaveLength(3);
  });

  it("draws only the rows in view of a long list, and the others as it scrolls", async () => {
    const many: ChatHistory[] = Array.from({ length: 1000 }, (_, i) => ({
      id: `c${i}`,
      title: `Chat ${i}`,
      messages: [{ role: "user", content: `Question ${i}` }],
      updated_at: "",
    }));
    const { user } = await startApp({ get_chat_histories: () => many });
    const list = within(screen.getByTestId("sidebar")).getByRole("list");
    const drawn = screen.getAllByTestId("chat-row");
    expect(drawn.length).toBeLessThan(60);
    expect(drawn[0]).toHaveTextContent("Chat 0");
    expect(drawn[0]).toHaveAttribute("aria-setsize", "1000");
    // The rows not drawn keep their place: 42 pixels each and 2 between.
    expect(list).toHaveStyle({ paddingTop: "0px", paddingBottom: `${(1000 - drawn.length) * 44}px` });

    // Scrolled until the list's top lies 500 rows above the view.
    const scrolled = { top: -500 * 44, bottom: 0, left: 0, right: 0, width: 0, height: 0, x: 0, y: -500 * 44 };
    vi.spyOn(list, "getBoundingClientRect").mockReturnValue({ ...scrolled, toJSON: () => scrolled } as DOMRect);
    fireEvent.scroll(list.parentElement!.parentElement!);
    const now = screen.getAllByTestId("chat-row");
    expect(now[0]).toHaveAttribute("aria-posinset", "491");
    expect(list).toHaveStyle({ paddingTop: `${490 * 44}px` });
    expect(screen.queryByRole("button", { name: "Chat 0" })).toBeNull();

    await user.click(screen.getByRole("button", { name: "Chat 500" }));
    await settle();
    expect(shownMessages()).toEqual(["user: Question 500"]);
    expect(screen.getByRole("button", { name: "Chat 500" })).toHaveAttribute("aria-current", "true");
  });

  it("deletes at the first click; deleting the conversation on view empties the view", async () => {
    let stored = [withArtifact, plain];
    const { backend, user } = await startApp({
      get_chat_histories: () => stored,
      remove_chat_history: (args) => {
        stored = stored.filter((h) => h.id !== args.id);
        return null;
      },
    });
    await user.click(screen.getByRole("button", { name: "Plain chat" }));
    await settle();
    await user.click(within(screen.getAllByTestId("chat-row")[0]).getByTestId("delete-chat"));
    await settle();
    expect(backend.callsOf("remove_chat_history")).toEqual([{ id: "a1" }]);
    expect(rows()).toEqual([{ title: "Plain chat", current: true }]);
    expect(shownMessages()).toHaveLength(3);

    await user.click(screen.getByTestId("delete-chat"));
    await settle();
    expect(backend.commands().slice(-2)).toEqual(["remove_chat_history", "get_chat_history_summaries"]);
    expect(rows()).toEqual([]);
    expect(shownMessages()).toEqual([]);
  });

  it("leaves list and view as they were when the removal fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { backend, user } = await startApp({
      get_chat_histories: () => [plain],
      remove_chat_history: () => {
        throw "Permission denied (os error 13)";
      },
    });
    await user.click(screen.getByRole("button", { name: "Plain chat" }));
    await settle();
    await user.click(screen.getByTestId("delete-chat"));
    await settle();
    expect(backend.commands().slice(-1)).toEqual(["remove_chat_history"]);
    expect(rows()).toEqual([{ title: "Plain chat", current: true }]);
    expect(shownMessages()).toHaveLength(3);
  });
});

describe("header", () => {
  it("stores the chosen model with every other setting as loaded", async () => {
    const config = defaultConfig({ last_selected_model: "llama3:8b", auto_approve_research: true });
    const { backend, user } = await startApp({
      get_config: () => config,
      get_ollama_models: () => ["llama3:8b", "qwen2:7b"],
    });
    await user.selectOptions(screen.getByTestId("model-picker"), "qwen2:7b");
    expect(screen.getByTestId("model-picker")).toHaveValue("qwen2:7b");
    expect(backend.callsOf("update_config")).toEqual([{ config: { ...config, last_selected_model: "qwen2:7b" } }]);
  });

  it("without loaded settings changes the model for this page only", async () => {
    const config = deferred<unknown>();
    const { backend } = await startApp({ get_config: () => config.promise });
    // The picker is empty until the models arrive; fake one choice by hand.
    const picker = screen.getByTestId("model-picker");
    picker.appendChild(new Option("manual:1b", "manual:1b"));
    fireEvent.change(picker, { target: { value: "manual:1b" } });
    expect(backend.commands()).not.toContain("update_config");
  });

  it("opens the tool-call log only when it could be read", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { backend, user } = await startApp({
      get_mcp_logs: () => {
        throw "lock poisoned";
      },
    });
    await user.click(screen.getByTitle("View MCP Logs"));
    await settle();
    expect(screen.queryByText("MCP Execution Logs")).toBeNull();
    backend.setHandler("get_mcp_logs", () => []);
    await user.click(screen.getByTitle("View MCP Logs"));
    await settle();
    expect(screen.getByText("MCP Execution Logs")).toBeInTheDocument();
    expect(screen.getByText("No logs yet. Execute a tool to see details.")).toBeInTheDocument();
  });

  it("collapses the sidebar to nothing and brings back its width", async () => {
    const { user } = await startApp();
    const sidebar = screen.getByTestId("sidebar");
    expect(sidebar).toHaveStyle({ width: "240px" });
    await user.click(screen.getByTestId("toggle-sidebar"));
    expect(sidebar).toHaveStyle({ width: "0px" });
    expect(screen.queryByTestId("resize-sidebar")).toBeNull();
    await user.click(screen.getByTestId("toggle-sidebar"));
    expect(sidebar).toHaveStyle({ width: "240px" });
  });
});

describe("resizing", () => {
  it.each([
    [600, "450px"],
    [100, "200px"],
    [321, "321px"],
  ])("the sidebar dragged to x = %i is %s wide", async (x, width) => {
    await startApp();
    const root = screen.getByTestId("sidebar").parentElement!;
    fireEvent.mouseDown(screen.getByTestId("resize-sidebar"));
    expect(root).toHaveClass("cursor-col-resize", "select-none");
    fireEvent.mouseMove(window, { clientX: x });
    fireEvent.mouseUp(window);
    expect(screen.getByTestId("sidebar")).toHaveStyle({ width });
    expect(root).not.toHaveClass("cursor-col-resize");
    // After the release, moving the mouse changes nothing.
    fireEvent.mouseMove(window, { clientX: 250 });
    expect(screen.getByTestId("sidebar")).toHaveStyle({ width });
  });

  it.each([
    [1000, "300px"],
    [300, "800px"],
    [700, "500px"],
  ])("in a 1200-pixel window the artifacts panel released at x = %i is %s wide", async (x, width) => {
    vi.spyOn(window, "innerWidth", "get").mockReturnValue(1200);
    const { user } = await startApp({ get_chat_histories: () => [withArtifact] });
    await user.click(screen.getByRole("button", { name: "Report chat" }));
    await settle();
    expect(screen.getByTestId("artifacts-panel")).toHaveStyle({ width: "384px" });
    fireEvent.mouseDown(screen.getByTestId("resize-artifacts"));
    fireEvent.mouseMove(window, { clientX: x });
    fireEvent.mouseUp(window);
    expect(screen.getByTestId("artifacts-panel")).toHaveStyle({ width });
  });
});

// A desktop whose preferred languages are these: the page starts in the first one it has texts for.
function preferLanguages(languages: readonly string[]) {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
  vi.spyOn(navigator, "language", "get").mockReturnValue(languages[0]);
}

function profileLanguage(language: string) {
  return () => defaultConfig({ user_profile: { ...defaultConfig().user_profile, language } });
}

describe("manual", () => {
  // The manual comes in the language the interface shows, whatever the profile holds.
  it.each([
    // profile language, the desktop's languages, the interface's manual button, the guide asked for
    ["", ["en-US"], "User Manual", "English"],
    ["", ["ja-JP"], "ユーザーマニュアル", "Japanese"],
    ["", ["fr-FR"], "User Manual", "English"],
    ["English", ["ja-JP"], "User Manual", "English"],
    ["Japanese", ["en-US"], "ユーザーマニュアル", "Japanese"],
    ["French", ["ja-JP"], "ユーザーマニュアル", "Japanese"],
  ])("profile language %j on a desktop in %j: %s asks for the %s guide", async (language, preferred, button, lang) => {
    preferLanguages(preferred);
    const { backend, user } = await startApp({
      get_config: profileLanguage(language),
      get_manual_content: () => "# Guide\n\n[site](https://ollama.com)",
    });
    await user.click(screen.getByRole("button", { name: button }));
    await settle();
    expect(backend.callsOf("get_manual_content")).toEqual([{ lang }]);
    expect(screen.getByRole("heading", { name: "Guide" })).toBeInTheDocument();

    // A link opens in the system's browser; the dialog stays.
    await user.click(screen.getByRole("link", { name: "site" }));
    await settle();
    expect(backend.callsOf("open_browser")).toEqual([{ url: "https://ollama.com" }]);
    expect(screen.getByRole("dialog", { name: "User Manual" })).toBeInTheDocument();
  });

  it("follows a language chosen in the settings at once", async () => {
    const { backend, user } = await startApp({ get_config: profileLanguage("") });
    await user.click(screen.getByText("Settings & Profile"));
    await user.selectOptions(screen.getByLabelText("Preferred Language"), "Japanese");
    await user.click(screen.getAllByRole("button", { name: "閉じる" })[0]);
    await user.click(screen.getByRole("button", { name: "ユーザーマニュアル" }));
    await settle();
    expect(backend.callsOf("get_manual_content")).toEqual([{ lang: "Japanese" }]);
  });

  const FALLBACKS = {
    English: ["Manual Not Found", "Sorry, failed to load the manual file.", "Error Details:"],
    Japanese: [
      "マニュアルファイルが見つかりません",
      "申し訳ありません。マニュアルファイルの読み込みに失敗しました。",
      "詳細エラー:",
    ],
  };

  it.each([
    ["", ["en-US"], "English"],
    ["English", ["ja-JP"], "English"],
    ["French", ["en-US"], "English"],
    ["", ["ja-JP"], "Japanese"],
    ["Japanese", ["en-US"], "Japanese"],
  ] as const)(
    "profile language %j on a desktop in %j falls back to the %s text with the error appended",
    async (language, preferred, fallback) => {
      const [heading, apology, label] = FALLBACKS[fallback];
      preferLanguages(preferred);
      vi.spyOn(console, "error").mockImplementation(() => undefined);
      const { user } = await startApp({
        get_config: profileLanguage(language),
        get_manual_content: () => {
          throw "resource missing";
        },
      });
      await user.click(screen.getByRole("button", { name: /User Manual|ユーザーマニュアル/ }));
      await settle();
      const dialog = screen.getByRole("dialog", { name: "User Manual" });
      expect(within(dialog).getByRole("heading", { name: heading })).toBeInTheDocument();
      expect(within(dialog).getByText(apology)).toBeInTheDocument();
      // The error follows the bold label directly, in the same paragraph.
      expect(within(dialog).getByText(label).parentElement).toHaveTextContent(`${label} resource missing`);
      await user.click(screen.getByTestId("close-manual"));
      expect(screen.queryByRole("dialog", { name: "User Manual" })).toBeNull();
    },
  );
});
