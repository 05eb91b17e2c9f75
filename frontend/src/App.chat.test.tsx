import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { emitForTest, setTransport } from "./bridge";
import { deferred } from "./test/fakeBackend";
import { PLACEHOLDER, settle, startApp } from "./test/app";
import type { ChatHistory } from "./types";

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function input(): HTMLTextAreaElement {
  return screen.getByPlaceholderText(PLACEHOLDER);
}

function messages() {
  return screen.queryAllByTestId("message").map((m) => ({ role: m.dataset.role, text: m.textContent }));
}

// A back end whose conversation list is what update_chat_history stored last.
function storingBackend(answers: { answer: string; trace: unknown[] }[]) {
  const stored: ChatHistory[] = [];
  const replies = [...answers];
  return {
    stored,
    handlers: {
      send_message: () => replies.shift(),
      update_chat_history: (args: Record<string, unknown>) => {
        const history = args.history as ChatHistory;
        const at = stored.findIndex((h) => h.id === history.id);
        if (at >= 0) stored.splice(at, 1);
        stored.unshift(history);
        return null;
      },
      get_chat_histories: () => stored,
    },
  };
}

describe("sending", () => {
  it("sends, shows the answer, stores the conversation, lists it and checks the server, in this order", async () => {
    const trace = [
      { role: "plan", content: "PLAN: search" },
      { role: "tool_output", content: "{}" },
    ];
    const fake = storingBackend([
      { answer: "First answer", trace },
      { answer: "Second answer", trace: [] },
    ]);
    const { backend, user } = await startApp(fake.handlers);
    const typed = "  What changed in Rust this year?";
    await user.type(input(), `${typed}{Enter}`);
    await settle();

    expect(backend.commands().slice(-4)).toEqual([
      "send_message",
      "update_chat_history",
      "get_chat_history_summaries",
      "check_ollama",
    ]);
    const user1 = { role: "user", content: "What changed in Rust this year?" };
    expect(backend.callsOf("send_message")[0]).toEqual({ model: "llama3:8b", messages: [user1] });
    const history = backend.callsOf("update_chat_history")[0].history as ChatHistory;
    expect(Object.keys(history)).toEqual(["id", "title", "messages", "updated_at"]);
    expect(history.id).toMatch(UUID_V4);
    // The title keeps the leading blanks of the typed text: its first 20 code units.
    expect(history.title).toBe("  What changed in Ru");
    expect(history.messages).toEqual([user1, { role: "assistant", content: "First answer", trace }]);
    expect(history.updated_at).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);

    expect(messages()).toEqual([
      { role: "user", text: "What changed in Rust this year?" },
      { role: "assistant", text: "Show Execution TraceFirst answer" },
    ]);
    expect(input()).toHaveValue("");
    const row = screen.getByRole("button", { name: "What changed in Ru" });
    expect(row).toHaveAttribute("aria-current", "true");

    // A later message of the same conversation keeps its id and stored title.
    await user.type(input(), "And in Go?{Enter}");
    await settle();
    const second = backend.callsOf("update_chat_history")[1].history as ChatHistory;
    expect(second.id).toBe(history.id);
    expect(second.title).toBe("  What changed in Ru");
    expect(second.messages.map((m) => m.content)).toEqual(["What changed in Rust this year?", "First answer", "And in Go?", "Second answer"]);
  });

  it("ends a send in one change of the screen, without waiting for the server check or the list", async () => {
    const fake = storingBackend([
      { answer: "First answer", trace: [] },
      { answer: "Second answer", trace: [] },
    ]);
    const { backend, user } = await startApp(fake.handlers);
    // From now on the server check and the list never answer.
    backend.setHandler("check_ollama", () => new Promise(() => undefined));
    backend.setHandler("get_chat_history_summaries", () => new Promise(() => undefined));

    // Every drawing that shows the answer: was the progress panel still there, the input still disabled?
    const seen: { panel: boolean; disabled: boolean }[] = [];
    const observer = new MutationObserver(() => {
      if (screen.queryAllByTestId("message").some((m) => m.dataset.role === "assistant")) {
        seen.push({ panel: screen.queryByTestId("research-progress") !== null, disabled: input().disabled });
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    await user.type(input(), "What changed in Rust this year?{Enter}");
    await settle();
    observer.disconnect();

    expect(messages().map((m) => m.text)).toEqual(["What changed in Rust this year?", "First answer"]);
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.filter((state) => state.panel || state.disabled)).toEqual([]);
    expect(backend.commands().slice(-3)).toEqual(["update_chat_history", "get_chat_history_summaries", "check_ollama"]);
    const row = screen.getByRole("button", { name: "What changed in Rust" });
    expect(row).toHaveAttribute("aria-current", "true");

    // A quick second send goes to the same stored conversation, under its title.
    await user.type(input(), "And in Go?{Enter}");
    await settle();
    const [first, second] = backend.callsOf("update_chat_history").map((c) => c.history as ChatHistory);
    expect(second).toMatchObject({ id: first.id, title: "What changed in Rust" });
    expect(messages().map((m) => m.text)).toHaveLength(4);
  });

  it("refuses blank text, a missing model, Shift+Enter and an Enter that ends an input-method composition", async () => {
    const { backend, user } = await startApp({ get_ollama_models: () => [] });
    await user.type(input(), "   {Enter}");
    expect(input()).toHaveValue("   ");
    expect(screen.getByTestId("send-button")).toBeDisabled();

    await user.clear(input());
    await user.type(input(), "line one{Shift>}{Enter}{/Shift}line two");
    expect(input()).toHaveValue("line one\nline two");
    // No model: the button is enabled for text but does nothing.
    expect(screen.getByTestId("send-button")).toBeEnabled();
    await user.click(screen.getByTestId("send-button"));
    await user.type(input(), "{Enter}");
    expect(backend.commands()).not.toContain("send_message");
  });

  it.each([
    ["isComposing", { isComposing: true }],
    ["key code 229", { keyCode: 229 }],
  ])("does not send on the Enter that confirms Japanese input (%s)", async (_name, init) => {
    const { backend, user } = await startApp();
    await user.type(input(), "にほんご");
    fireEvent.keyDown(input(), { key: "Enter", ...init });
    await settle();
    expect(backend.commands()).not.toContain("send_message");
    fireEvent.keyDown(input(), { key: "Enter" });
    await settle();
    expect(backend.callsOf("send_message")).toHaveLength(1);
  });

  it("keeps working on the conversation it began with when the user starts a new chat meanwhile", async () => {
    const answer = deferred<unknown>();
    const fake = storingBackend([]);
    const { backend, user } = await startApp({ ...fake.handlers, send_message: () => answer.promise });
    await user.type(input(), "Long research{Enter}");
    expect(screen.getByTestId("research-progress")).toBeInTheDocument();
    expect(input()).toBeDisabled();

    await user.click(screen.getByRole("button", { name: "New Chat" }));
    expect(messages()).toEqual([]);
    // The run goes on: the progress panel stays.
    expect(screen.getByTestId("research-progress")).toBeInTheDocument();

    answer.resolve({ answer: "Done", trace: [] });
    await settle();
    expect(messages().map((m) => m.text)).toEqual(["Long research", "Done"]);
    const history = backend.callsOf("update_chat_history")[0].history as ChatHistory;
    expect(history.title).toBe("Long research");
    expect(screen.getByRole("button", { name: "Long research" })).toHaveAttribute("aria-current", "true");
    expect(screen.queryByTestId("research-progress")).toBeNull();
  });

  it("names the cause of a failed send, keeps its steps, stores the question and rechecks the server", async () => {
    const failure = deferred<unknown>();
    const fake = storingBackend([]);
    const { backend, user, i18n } = await startApp({ ...fake.handlers, send_message: () => failure.promise });
    expect(screen.getByText("Engine Online")).toBeInTheDocument();
    backend.setHandler("check_ollama", () => false);

    await user.type(input(), "Hello{Enter}");
    act(() => emitForTest("trace-step", { role: "thought", content: "Looking it up" }));
    // Steps that arrive in the same turn as the failure, before the page has drawn them, are kept too.
    act(() => {
      emitForTest("trace-step", { role: "executor", content: "web_search: {}" });
      failure.reject("error sending request for url (http://localhost:11434/api/chat)");
    });
    await settle();

    const notice = "Could not get an answer from the model server: error sending request for url (http://localhost:11434/api/chat)";
    expect(messages()).toEqual([
      { role: "user", text: "Hello" },
      { role: "assistant", text: `Show Execution Trace${notice}` },
    ]);
    expect(document.body).not.toHaveTextContent("Interrupted by user.");
    expect(backend.commands().slice(-4)).toEqual([
      "send_message",
      "update_chat_history",
      "get_chat_history_summaries",
      "check_ollama",
    ]);
    expect(fake.stored[0].messages).toEqual([
      { role: "user", content: "Hello" },
      {
        role: "assistant",
        content: notice,
        trace: [
          { role: "thought", content: "Looking it up" },
          { role: "executor", content: "web_search: {}" },
        ],
      },
    ]);
    expect(screen.getByRole("button", { name: "Hello" })).toHaveAttribute("aria-current", "true");
    expect(screen.getByText("Engine Offline")).toBeInTheDocument();
    expect(input()).toBeEnabled();

    // In Japanese the notice is Japanese, with the back end's text as it came.
    await act(() => i18n.changeLanguage("ja"));
    backend.setHandler("send_message", () => {
      throw "relative URL without a base";
    });
    await user.type(screen.getByPlaceholderText("リサーチ、分析、文書作成を依頼..."), "もう一度{Enter}");
    await settle();
    expect(messages().at(-1)!.text).toBe("モデルサーバーから回答を得られませんでした: relative URL without a base");
  });

  it("leaves the notice of a failed send out of what the model reads, and shows the server online after the answer", async () => {
    const fake = storingBackend([]);
    const { backend, user } = await startApp({
      ...fake.handlers,
      send_message: () => {
        throw "error sending request for url (http://localhost:11434/api/chat): Connection refused";
      },
    });
    backend.setHandler("check_ollama", () => false);
    await user.type(input(), "How do kestrels hunt?{Enter}");
    await settle();
    expect(screen.getByText("Engine Offline")).toBeInTheDocument();

    // The server is back: the user asks again.
    backend.setHandler("check_ollama", () => true);
    backend.setHandler("send_message", () => ({ answer: "They hover, then drop.", trace: [] }));
    await user.type(input(), "Please try again.{Enter}");
    await settle();

    const notice =
      "Could not get an answer from the model server: error sending request for url (http://localhost:11434/api/chat): Connection refused";
    expect(backend.callsOf("send_message")[1].messages).toEqual([
      { role: "user", content: "How do kestrels hunt?" },
      { role: "user", content: "Please try again." },
    ]);
    // On screen and in storage the notice stays where it was.
    const shown = ["How do kestrels hunt?", notice, "Please try again.", "They hover, then drop."];
    expect(messages().map((m) => m.text)).toEqual(shown);
    expect(fake.stored[0].messages.map((m) => m.content)).toEqual(shown);
    expect(screen.getByText("Engine Online")).toBeInTheDocument();
  });

  it("knows the notices of a conversation opened from storage, in either language, and nothing else", async () => {
    const englishNotice = "Could not get an answer from the model server: error sending request for url";
    const japaneseNotice = "モデルサーバーから回答を得られませんでした: error sending request for url";
    const quoting = `The log shows: ${englishNotice}`;
    const stored: ChatHistory = {
      id: "c1",
      title: "Kestrels",
      messages: [
        { role: "user", content: "How do kestrels hunt?" },
        { role: "assistant", content: englishNotice },
        { role: "user", content: "チョウゲンボウは？" },
        { role: "assistant", content: japaneseNotice },
        // The notice's words from the user, or inside an answer, are no notice.
        { role: "user", content: englishNotice },
        { role: "assistant", content: quoting },
      ],
      updated_at: "2026-01-02T10:00:00.000Z",
    };
    const { backend, user } = await startApp({
      get_chat_histories: () => [stored],
      send_message: () => ({ answer: "They hover.", trace: [] }),
    });
    await user.click(screen.getByRole("button", { name: "Kestrels" }));
    await settle();
    await user.type(input(), "And now?{Enter}");
    await settle();

    expect(backend.callsOf("send_message")[0].messages).toEqual([
      { role: "user", content: "How do kestrels hunt?" },
      { role: "user", content: "チョウゲンボウは？" },
      { role: "user", content: englishNotice },
      { role: "assistant", content: quoting },
      { role: "user", content: "And now?" },
    ]);
    const history = backend.callsOf("update_chat_history")[0].history as ChatHistory;
    expect(history.messages.map((m) => m.content)).toEqual([
      ...stored.messages.map((m) => m.content),
      "And now?",
      "They hover.",
    ]);
  });

  it("keeps the answer shown when storing it fails, and does not reload the list", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { backend, user } = await startApp({
      send_message: () => ({ answer: "Kept", trace: [] }),
      update_chat_history: () => {
        throw "Permission denied (os error 13)";
      },
    });
    await user.type(input(), "Hello{Enter}");
    await settle();
    expect(messages().map((m) => m.text)).toEqual(["Hello", "Kept"]);
    expect(backend.commands().slice(-3)).toEqual(["send_message", "update_chat_history", "check_ollama"]);
    expect(error).toHaveBeenCalledWith("Permission denied (os error 13)");
    expect(input()).toBeEnabled();
  });
});

describe("stopping", () => {
  it("makes the page idle at once and appends the stopped run's answer when it comes", async () => {
    const answer = deferred<unknown>();
    const { backend, user } = await startApp({ send_message: () => answer.promise });
    await user.type(input(), "Research this{Enter}");
    await user.click(screen.getByTitle("Stop Research"));
    await settle();
    expect(backend.commands()).toContain("stop_chat");
    expect(screen.queryByTestId("research-progress")).toBeNull();
    expect(input()).toBeEnabled();

    // While the stopped run has not answered, a new send would share its stop flag and approval: refused.
    await user.type(input(), "Next question{Enter}");
    expect(backend.callsOf("send_message")).toHaveLength(1);

    answer.resolve({ answer: "Interrupted.", trace: [] });
    await settle();
    expect(messages().map((m) => m.text)).toEqual(["Research this", "Interrupted."]);
    expect(backend.commands().slice(-3)).toEqual(["update_chat_history", "get_chat_history_summaries", "check_ollama"]);

    backend.setHandler("send_message", () => ({ answer: "Fresh", trace: [] }));
    await user.click(screen.getByTestId("send-button"));
    await settle();
    expect(backend.callsOf("send_message")).toHaveLength(2);
    expect(messages().map((m) => m.text)).toEqual(["Research this", "Interrupted.", "Next question", "Fresh"]);
  });

  it("stays running when the stop cannot be delivered", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { user } = await startApp({
      send_message: () => new Promise(() => undefined),
      stop_chat: () => {
        throw "bridge gone";
      },
    });
    await user.type(input(), "Research{Enter}");
    await user.click(screen.getByTitle("Stop Research"));
    await settle();
    expect(screen.getByTestId("research-progress")).toBeInTheDocument();
    expect(input()).toBeDisabled();
  });
});

describe("live trace and plan approval", () => {
  function approvalButtons() {
    return screen.queryAllByRole("button", { name: /Approve|Reject & Stop/ }).map((b) => b.textContent);
  }

  it("offers Approve and Reject on the live approval card until the decision is recorded", async () => {
    const answer = deferred<unknown>();
    const { backend, user } = await startApp({
      send_message: () => answer.promise,
      approve_tool: () => {
        if (backend.callsOf("approve_tool").length > 1) throw "No pending tool approval";
        return null;
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await user.type(input(), "Plan something{Enter}");
    expect(screen.getByTestId("research-progress")).toHaveTextContent("Thinking...");
    act(() => {
      emitForTest("trace-step", { role: "plan", content: "PLAN: 1. search" });
      emitForTest("trace-step", { role: "approval_required", content: "Approve the plan?" });
    });
    expect(approvalButtons()).toEqual(["Approve", "Reject & Stop"]);

    await user.click(screen.getByRole("button", { name: "Approve" }));
    await user.click(screen.getByRole("button", { name: "Approve" }));
    await user.click(screen.getByRole("button", { name: "Reject & Stop" }));
    await settle();
    expect(backend.commands().filter((c) => c.endsWith("_tool"))).toEqual(["approve_tool", "approve_tool", "reject_tool"]);
    // Clicks do not hide them; the agent's decision step does.
    expect(approvalButtons()).toHaveLength(2);
    act(() => emitForTest("trace-step", { role: "user_action", content: "Approved" }));
    expect(approvalButtons()).toEqual([]);

    answer.resolve({
      answer: "Result",
      trace: [
        { role: "approval_required", content: "Approve the plan?" },
        { role: "user_action", content: "Approved" },
      ],
    });
    await settle();
    // The recorded trace opens on demand and never offers approval.
    await user.click(screen.getByRole("button", { name: "Show Execution Trace" }));
    expect(screen.getByRole("button", { name: "Hide Execution Trace" })).toBeInTheDocument();
    expect(screen.getAllByTestId("trace-card").map((c) => c.dataset.kind)).toEqual(["approval_required", "user_action"]);
    expect(approvalButtons()).toEqual([]);
  });

  it("opens one raw reply at a time, and draws unknown kinds under their own name", async () => {
    const { user } = await startApp({ send_message: () => new Promise(() => undefined) });
    await user.type(input(), "Go{Enter}");
    act(() => {
      emitForTest("trace-step", { role: "model_raw", content: '{\n  "message": "a"\n}' });
      emitForTest("trace-step", { role: "model_raw", content: '{\n  "message": "b"\n}' });
      emitForTest("trace-step", { role: "checkpoint", content: "" });
    });
    const cards = screen.getAllByTestId("trace-card");
    expect(cards[0]).toHaveTextContent("JSON response captured. Click to expand.");
    await user.click(within(cards[0]).getByRole("button", { name: "[ Show Raw JSON ]" }));
    expect(cards[0].querySelector("pre")?.textContent).toBe('{\n  "message": "a"\n}');
    expect(within(cards[0]).getByRole("button", { name: "[ Hide Details ]" })).toBeInTheDocument();
    expect(cards[1]).toHaveTextContent("JSON response captured. Click to expand.");
    expect(cards[2].textContent).toBe("checkpoint");
  });
});

describe("answers as Markdown", () => {
  const answer = [
    "# Findings",
    "",
    '<img src="x" onerror="window.hacked = true"> and <b>bold?</b>',
    "",
    "| a | b |",
    "|---|---|",
    "| ~~old~~ | new |",
    "",
    "[site](https://example.com/page) [local](file:///etc/passwd) [js](javascript:alert(1)) [rel](docs/readme.md)",
    "[mail](mailto:team@example.com) and https://bare.example.org",
  ].join("\n");

  it("shows markup as text and hands only web and mail addresses to the system's opener", async () => {
    const { backend, user } = await startApp({ send_message: () => ({ answer, trace: [] }) });
    await user.type(input(), "Links please{Enter}");
    await settle();
    const bubble = screen.getAllByTestId("message")[1];
    expect(bubble.querySelector("img")).toBeNull();
    expect(bubble.querySelector("b")).toBeNull();
    expect(bubble).toHaveTextContent('<img src="x" onerror="window.hacked = true"> and <b>bold?</b>');
    expect(within(bubble).getByRole("heading", { name: "Findings" })).toBeInTheDocument();
    expect(within(bubble).getByRole("table")).toBeInTheDocument();
    expect(bubble.querySelector("del")).toHaveTextContent("old");

    for (const name of ["site", "local", "js", "rel", "mail", "https://bare.example.org"]) {
      const link = within(bubble).getByText(name);
      expect(link.tagName).toBe("A");
      // fireEvent.click answers false when the page's default action (navigation) was prevented.
      expect(fireEvent.click(link)).toBe(false);
    }
    await settle();
    expect(backend.callsOf("open_browser")).toEqual([
      { url: "https://example.com/page" },
      { url: "mailto:team@example.com" },
      { url: "https://bare.example.org" },
    ]);
    expect(within(bubble).getByText("js")).toHaveAttribute("href", "");
    expect(within(bubble).getByText("local")).toHaveAttribute("href", "");
  });

  it("replaces artifact elements by markers and opens the panel, also for an unclosed tag", async () => {
    const { user } = await startApp({
      send_message: () => ({
        answer: 'Here.\n<artifact title="Report">\n# R\n</artifact>\n<artifact title="Code">\nx\n</artifact>\n<artifact title="Open">',
        trace: [],
      }),
    });
    await user.type(input(), "Two reports{Enter}");
    await settle();
    const bubble = screen.getAllByTestId("message")[1];
    const quotes = bubble.querySelectorAll("blockquote");
    expect([...quotes].map((q) => q.textContent?.trim())).toEqual([
      "📦 Artifact: Report  created. You can check it in the right panel.",
      "📦 Artifact: Code  created. You can check it in the right panel.",
    ]);
    expect(bubble).toHaveTextContent('<artifact title="Open">');
    expect(bubble).not.toHaveTextContent("# R");
    expect(screen.getByTestId("artifacts-panel")).toBeInTheDocument();
    expect(screen.getByTitle("Toggle Artifacts")).toBeInTheDocument();
  });
});
