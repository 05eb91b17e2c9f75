import { afterEach, describe, expect, it } from "vitest";
import { emitForTest, invoke, listen, setTransport } from "./bridge";

afterEach(() => setTransport(null));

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
