import { afterEach, describe, expect, it, vi } from "vitest";
import { COMMAND_URL, emitForTest, invoke, listen, setTransport } from "./bridge";

afterEach(() => {
  setTransport(null);
  vi.unstubAllGlobals();
});

describe("invoke", () => {
  it("sends the command and its arguments as one JSON text and resolves with the value", async () => {
    const sent: unknown[] = [];
    setTransport(async (message) => {
      sent.push(JSON.parse(message));
      return JSON.stringify({ ok: true, value: { a: 1 } });
    });
    await expect(invoke("get_config")).resolves.toEqual({ a: 1 });
    expect(sent).toEqual([{ cmd: "get_config", args: {} }]);
  });

  it("rejects with the error text itself, not an Error object", async () => {
    setTransport(async () => JSON.stringify({ ok: false, error: "No pending tool approval" }));
    await expect(invoke("approve_tool")).rejects.toBe("No pending tool approval");
  });
});

describe("the shell's command address", () => {
  it("carries the command as the body of a POST and settles with the reply in the response", async () => {
    const fetched: [string, RequestInit | undefined][] = [];
    vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
      fetched.push([url, init]);
      return new Response(JSON.stringify({ ok: true, value: [1, "two"] }), { status: 200 });
    });
    await expect(invoke("get_tools", { x: "é" })).resolves.toEqual([1, "two"]);
    expect(fetched).toHaveLength(1);
    expect(fetched[0][0]).toBe(COMMAND_URL);
    expect(fetched[0][1]?.method).toBe("POST");
    expect(JSON.parse(String(fetched[0][1]?.body))).toEqual({ cmd: "get_tools", args: { x: "é" } });
  });

  // A request the shell drops or refuses settles the promise with a text, never leaves it waiting.
  it.each([
    ["the request fails", () => Promise.reject(new TypeError("Load failed")), "the desktop shell is not available"],
    ["the shell answers an error status", async () => new Response("", { status: 500 }), "the desktop shell answered with status 500"],
    ["the reply is not JSON", async () => new Response("<html>", { status: 200 }), "invalid reply from the desktop shell"],
  ])("rejects with a text when %s", async (_, respond, error) => {
    vi.stubGlobal("fetch", respond);
    await expect(invoke("get_config")).rejects.toBe(error);
  });
});

describe("listen", () => {
  it("delivers payloads until unlistened, then tells the shell", async () => {
    const sent: { cmd: string; args: Record<string, unknown> }[] = [];
    setTransport(async (message) => {
      const call = JSON.parse(message);
      sent.push(call);
      return JSON.stringify({ ok: true, value: call.cmd === "plugin:event|listen" ? 7 : null });
    });
    const seen: unknown[] = [];
    const unlisten = await listen<{ role: string }>("trace-step", (e) => seen.push(e.payload));
    emitForTest("trace-step", { role: "plan", content: "x" });
    emitForTest("rag-status", { status: "idle" });
    unlisten();
    emitForTest("trace-step", { role: "thought", content: "y" });
    expect(seen).toEqual([{ role: "plan", content: "x" }]);
    expect(sent[0]).toMatchObject({
      cmd: "plugin:event|listen",
      args: { event: "trace-step", target: { kind: "Any" } },
    });
    expect(sent[1]).toEqual({ cmd: "plugin:event|unlisten", args: { event: "trace-step", eventId: 7 } });
  });
});
