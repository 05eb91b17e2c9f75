import { afterEach, describe, expect, it, vi } from "vitest";
import { screen, within } from "@testing-library/react";
import { setTransport } from "./bridge";
import { PLACEHOLDER, settle, startApp } from "./test/app";
import type { ChatHistory } from "./types";

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

const LONG = "L".repeat(80);
const answer = [
  "Here you are.",
  '<artifact title="Report">\n# Findings\n\nSee [the source](https://example.com/src) and [a file](file:///etc/passwd).\n</artifact>',
  '<artifact title="Report">second body</artifact>',
  `<artifact title="Long">${LONG}</artifact>`,
  '<artifact title="Blank">  \n  </artifact>',
].join("\n");

const stored: ChatHistory = {
  id: "c1",
  title: "Research chat",
  messages: [
    { role: "user", content: "Write it" },
    { role: "assistant", content: answer },
  ],
  updated_at: "2026-01-02T10:00:00.000Z",
};

// A back end whose conversation list follows what update_chat_history stores.
function storingHandlers(initial: ChatHistory[]) {
  let list = initial;
  return {
    get_chat_histories: () => list,
    update_chat_history: (args: Record<string, unknown>) => {
      const history = args.history as ChatHistory;
      list = [history, ...list.filter((h) => h.id !== history.id)];
      return null;
    },
  };
}

async function openStored(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const app = await startApp({ ...storingHandlers([stored]), ...overrides });
  await app.user.click(screen.getByRole("button", { name: "Research chat" }));
  await settle();
  return app;
}

function rows() {
  return screen.queryAllByTestId("artifact-row");
}

function rowTexts() {
  return rows().map((row) => row.textContent);
}

function viewer() {
  return screen.queryByTestId("artifact-viewer");
}

describe("artifacts panel", () => {
  it("lists every artifact with its time label and preview; a click marks all rows of that id and shows the first", async () => {
    const { user } = await openStored();
    expect(rowTexts()).toEqual([
      "ReportHistory# Findings\n\nSee [the source](https://example.com/s...",
      "ReportHistorysecond body...",
      `LongHistory${"L".repeat(50)}...`,
      "BlankHistory...",
    ]);
    expect(viewer()).toBeNull();

    await user.click(rows()[1]);
    expect(rows().map((row) => row.getAttribute("aria-selected"))).toEqual(["true", "true", "false", "false"]);
    expect(within(viewer()!).getByRole("heading", { name: "Findings" })).toBeInTheDocument();
    expect(viewer()).not.toHaveTextContent("second body");
  });

  it("opens web links of the viewer through the back end and never a local file", async () => {
    const { backend, user } = await openStored();
    await user.click(rows()[0]);
    await user.click(within(viewer()!).getByText("the source"));
    await user.click(within(viewer()!).getByText("a file"));
    await settle();
    expect(backend.callsOf("open_browser")).toEqual([{ url: "https://example.com/src" }]);
  });

  it("renames through the prompt, stores the whole conversation under its title and reads the list again", async () => {
    const prompt = vi.spyOn(window, "prompt").mockReturnValue("Final $& report $1");
    const { backend, user } = await openStored();
    await user.click(rows()[0]);
    await user.click(within(rows()[0]).getByTestId("rename-artifact"));
    await settle();

    expect(prompt).toHaveBeenCalledWith("Enter new title:", "Report");
    const [{ history }] = backend.callsOf("update_chat_history") as { history: ChatHistory }[];
    expect(history.id).toBe("c1");
    expect(history.title).toBe("Research chat");
    expect(history.updated_at).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    expect(history.updated_at).not.toBe(stored.updated_at);
    expect(history.messages[0]).toEqual(stored.messages[0]);
    expect(history.messages[1].content).toBe(answer.replaceAll('title="Report"', () => 'title="Final $& report $1"'));
    expect(backend.commands().slice(-2)).toEqual(["update_chat_history", "get_chat_history_summaries"]);

    // Both rows of the old title changed; the selection stays on the old id, so nothing is marked or shown.
    expect(rowTexts().slice(0, 2).map((text) => text!.split("History")[0])).toEqual([
      "Final $& report $1",
      "Final $& report $1",
    ]);
    expect(rows().some((row) => row.getAttribute("aria-selected") === "true")).toBe(false);
    expect(viewer()).toBeInTheDocument();
    expect(viewer()!.querySelector(".markdown-content")).toBeNull();

    // Opening the conversation again shows the stored change.
    await user.click(screen.getByRole("button", { name: "New Chat" }));
    await user.click(screen.getByRole("button", { name: "Research chat" }));
    await settle();
    expect(rowTexts()[0]).toMatch(/^Final \$& report \$1History/);
  });

  it.each([
    ["a cancelled prompt", null],
    ["an empty answer", ""],
    ["blanks only", "   "],
    ["a double quote, which would end the title early", 'My "best" report'],
  ])("changes nothing and stores nothing for %s", async (_name, reply) => {
    vi.spyOn(window, "prompt").mockReturnValue(reply);
    const { backend, user } = await openStored();
    const before = rowTexts();
    await user.click(within(rows()[0]).getByTestId("rename-artifact"));
    await settle();
    expect(rowTexts()).toEqual(before);
    expect(backend.commands()).not.toContain("update_chat_history");
  });

  it("deletes after confirmation, closing the viewer of the selected artifact; the panel stays open when the list empties", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const { backend, user } = await startApp(
      storingHandlers([
        {
          ...stored,
          messages: [stored.messages[0], { role: "assistant", content: 'Before\n<artifact title="Only">x</artifact>\nAfter' }],
        },
      ]),
    );
    await user.click(screen.getByRole("button", { name: "Research chat" }));
    await settle();
    await user.click(rows()[0]);
    await user.click(within(rows()[0]).getByTestId("delete-artifact"));
    expect(confirm).toHaveBeenCalledWith("Delete this artifact?");
    expect(rows()).toHaveLength(1);
    expect(viewer()).toBeInTheDocument();

    confirm.mockReturnValue(true);
    await user.click(within(rows()[0]).getByTestId("delete-artifact"));
    await settle();
    expect(rows()).toHaveLength(0);
    expect(viewer()).toBeNull();
    expect(screen.getByTestId("artifacts-panel")).toBeInTheDocument();
    expect(screen.queryByTitle("Toggle Artifacts")).toBeNull();
    const [{ history }] = backend.callsOf("update_chat_history") as { history: ChatHistory }[];
    expect(history.messages[1].content).toBe("Before\n\nAfter");
    expect(backend.commands().slice(-2)).toEqual(["update_chat_history", "get_chat_history_summaries"]);
  });

  it("keeps the change in the page when storing fails, without reading the list again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const { backend, user } = await openStored({
      update_chat_history: () => {
        throw "No space left on device (os error 28)";
      },
    });
    await user.click(within(rows()[2]).getByTestId("delete-artifact"));
    await settle();
    expect(rowTexts().map((text) => text!.split("History")[0])).toEqual(["Report", "Report", "Blank"]);
    expect(backend.commands().slice(-1)).toEqual(["update_chat_history"]);
  });

  it("stores under the title \"Chat\" when the list lacks the conversation, and only in the page when it was never stored", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(window, "prompt").mockReturnValue("Renamed");
    const { backend, user } = await startApp({
      send_message: () => ({ answer: '<artifact title="Draft">text</artifact>', trace: [] }),
      // The stored file cannot be read back: the list read after the store lacks it.
      get_chat_histories: () => [],
    });
    // The first answer is stored, but the list read again lacks it: the conversation has an id the list lacks.
    await user.type(screen.getByPlaceholderText(PLACEHOLDER), "Draft it{Enter}");
    await settle();
    const id = (backend.callsOf("update_chat_history")[0].history as ChatHistory).id;
    await user.click(within(rows()[0]).getByTestId("rename-artifact"));
    await settle();
    const renamedStore = backend.callsOf("update_chat_history")[1].history as ChatHistory;
    expect(renamedStore).toMatchObject({ id, title: "Chat" });
    expect(renamedStore.messages[1].content).toBe('<artifact title="Renamed">text</artifact>');

    // A conversation whose first store failed has no id: the rename stays in the page.
    backend.setHandler("update_chat_history", () => {
      throw "read-only file system";
    });
    await user.click(screen.getByRole("button", { name: "New Chat" }));
    await user.type(screen.getByPlaceholderText(PLACEHOLDER), "Again{Enter}");
    await settle();
    const stores = backend.callsOf("update_chat_history").length;
    await user.click(within(rows()[0]).getByTestId("rename-artifact"));
    await settle();
    expect(rowTexts()[0]).toMatch(/^RenamedHistory/);
    expect(backend.callsOf("update_chat_history")).toHaveLength(stores);
  });

  it("exports the selected artifact's title and trimmed text; only a failure is shown", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    const { backend, user } = await openStored({ export_artifact: () => null });
    await user.click(rows()[2]);
    await user.click(screen.getByRole("button", { name: "DOCX" }));
    await user.click(rows()[0]);
    await user.click(screen.getByRole("button", { name: "MD" }));
    await settle();
    expect(backend.callsOf("export_artifact").slice(-2)).toEqual([
      { title: "Long", content: LONG, format: "word" },
      {
        title: "Report",
        content: "# Findings\n\nSee [the source](https://example.com/src) and [a file](file:///etc/passwd).",
        format: "markdown",
      },
    ]);
    expect(alert).not.toHaveBeenCalled();

    backend.setHandler("export_artifact", () => {
      throw "Word export is not available yet";
    });
    await user.click(screen.getByRole("button", { name: "DOCX" }));
    await settle();
    expect(alert).toHaveBeenCalledWith("Failed to export: Word export is not available yet");
  });
});
