import { afterEach, describe, expect, it, vi } from "vitest";
import { act, screen } from "@testing-library/react";
import { emitForTest, setTransport } from "./bridge";
import { deferred } from "./test/fakeBackend";
import { PLACEHOLDER, settle, startApp } from "./test/app";
import type { ChatHistory } from "./types";

// Every text the Markdown renderer is asked to draw. Parsing is what a long conversation costs, so each drawing
// of a message counts here.
const drawn = vi.hoisted(() => ({ texts: [] as string[] }));
vi.mock("react-markdown", async (importOriginal) => {
  const real = await importOriginal<typeof import("react-markdown")>();
  return {
    ...real,
    default: (options: Parameters<typeof real.default>[0]) => {
      drawn.texts.push(String(options.children));
      return real.default(options);
    },
  };
});

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

const trace = [
  { role: "plan", content: "PLAN: read" },
  { role: "model_raw", content: "{}" },
];
const stored: ChatHistory = {
  id: "c1",
  title: "Kestrels",
  messages: [
    { role: "user", content: "How do kestrels hunt?" },
    { role: "assistant", content: "They **hover** [1].\n\n| a | b |\n|---|---|\n| 1 | 2 |" },
    { role: "user", content: "And falcons?" },
    { role: "assistant", content: "They stoop.\n\n1. climb\n2. dive" },
  ],
  updated_at: "2026-01-02T10:00:00Z",
};

// How many times the texts were drawn since the mark.
function drawingsSince(mark: number): number {
  return drawn.texts.length - mark;
}

async function openStored(handlers: Parameters<typeof startApp>[0] = {}) {
  const app = await startApp({ get_chat_histories: () => [stored], ...handlers });
  const mark = drawn.texts.length;
  await app.user.click(screen.getByRole("button", { name: "Kestrels" }));
  await settle();
  return { ...app, openingDrawings: drawingsSince(mark) };
}

describe("drawing a conversation", () => {
  it("draws each message once when a conversation opens, and none again for typing, dialogs or the trace", async () => {
    const { user, openingDrawings } = await openStored();
    expect(openingDrawings).toBe(stored.messages.length);
    expect(screen.getAllByTestId("message")).toHaveLength(4);

    const mark = drawn.texts.length;
    await user.type(screen.getByPlaceholderText(PLACEHOLDER), "Typed without redrawing");
    await user.click(screen.getByTitle("View MCP Logs"));
    await settle();
    await user.keyboard("{Escape}");
    await user.click(screen.getByText("Settings & Profile"));
    await user.click(screen.getByRole("button", { name: "Extensions / MCP" }));
    await user.click(screen.getByRole("button", { name: "Add Extension" }));
    await user.click(screen.getByRole("button", { name: "Inline Script" }));
    await user.type(screen.getByLabelText("Source Code"), "console.log(1)");
    expect(screen.getByLabelText("Source Code")).toHaveValue("// Custom Tool Script\nconsole.log(1)");
    expect(drawingsSince(mark)).toBe(0);
  });

  it("draws, during a send, only the new question and then the answer, whatever the trace does", async () => {
    const answer = deferred<unknown>();
    const { user } = await openStored({ send_message: () => answer.promise });
    const mark = drawn.texts.length;
    await user.type(screen.getByPlaceholderText(PLACEHOLDER), "And owls?{Enter}");
    expect(drawn.texts.slice(mark)).toEqual(["And owls?"]);

    for (const step of trace) {
      act(() => emitForTest("trace-step", step));
    }
    await user.click(screen.getByRole("button", { name: "[ Show Raw JSON ]" }));
    expect(screen.getByText("{}")).toBeInTheDocument();
    expect(drawingsSince(mark)).toBe(1);

    answer.resolve({ answer: "Owls listen.", trace });
    await settle();
    expect(drawn.texts.slice(mark)).toEqual(["And owls?", "Owls listen."]);

    // Opening the answer's trace and a raw reply in it draws its cards, not its text.
    await user.click(screen.getByRole("button", { name: "Show Execution Trace" }));
    await user.click(screen.getByRole("button", { name: "[ Show Raw JSON ]" }));
    expect(screen.getByRole("button", { name: "[ Hide Details ]" })).toBeInTheDocument();
    expect(drawingsSince(mark)).toBe(2);
  });
});
