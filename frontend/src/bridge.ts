// The page side of the desktop shell's bridge: commands by name with one JSON object of arguments, and event
// subscriptions by name.
//
// Transport: the page posts one JSON text {"cmd", "args"} as the body of a request to the shell's command address
// on the app's own origin; the shell answers with the JSON text {"ok": true, "value": ...} or {"ok": false,
// "error": "..."} as the response. Events arrive through window.__KESTRUNE__.dispatch(event, payloadJson), which
// the shell's own script calls with the payload as an argument (never pasted into script source).

import type { Command, EventServiceCommand } from "./commands";

export type EventCallback<T> = (event: { event: string; id: number; payload: T }) => void;
export type UnlistenFn = () => void;

type Transport = (message: string) => Promise<string>;

interface KestruneGlobal {
  dispatch(event: string, payloadJson: string): void;
}

declare global {
  interface Window {
    __KESTRUNE__?: KestruneGlobal;
  }
}

export const COMMAND_URL = "kestrune://localhost/__bridge/command";

// A request the shell dropped, refused or never answered rejects, so no promise waits forever.
async function defaultTransport(message: string): Promise<string> {
  let response: Response;
  try {
    response = await fetch(COMMAND_URL, { method: "POST", body: message, cache: "no-store" });
  } catch {
    throw "the desktop shell is not available";
  }
  if (!response.ok) {
    throw `the desktop shell answered with status ${response.status}`;
  }
  return response.text();
}

let transport: Transport = defaultTransport;

// Tests replace the transport with a fake back end.
export function setTransport(next: Transport | null): void {
  transport = next ?? defaultTransport;
}

// Only the back end's own commands (commands.ts) and the shell's event service can be named.
export async function invoke<T = unknown>(
  cmd: Command | EventServiceCommand,
  args: Record<string, unknown> = {},
): Promise<T> {
  let replyText: string;
  try {
    replyText = await transport(JSON.stringify({ cmd, args }));
  } catch (error) {
    throw typeof error === "string" ? error : String(error);
  }
  let reply: { ok?: boolean; value?: unknown; error?: unknown };
  try {
    reply = JSON.parse(replyText);
  } catch {
    throw "invalid reply from the desktop shell";
  }
  if (reply.ok) {
    return (reply.value ?? null) as T;
  }
  // Errors are texts, never Error objects: the views show and log them as they are.
  throw typeof reply.error === "string" ? reply.error : JSON.stringify(reply.error);
}

interface Registration {
  event: string;
  callback: EventCallback<unknown>;
  eventId?: number;
}

const registrations = new Map<number, Registration>();
let nextHandlerId = 1;

function dispatch(event: string, payloadJson: string): void {
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    return;
  }
  for (const registration of [...registrations.values()]) {
    if (registration.event === event) {
      registration.callback({ event, id: registration.eventId ?? 0, payload });
    }
  }
}

if (typeof window !== "undefined") {
  window.__KESTRUNE__ = { dispatch };
}

// Delivers an event as the shell would (used by tests of the views).
export function emitForTest(event: string, payload: unknown): void {
  dispatch(event, JSON.stringify(payload));
}

export async function listen<T>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  const handler = nextHandlerId++;
  const registration: Registration = { event, callback: callback as EventCallback<unknown> };
  registrations.set(handler, registration);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler });
  } catch (error) {
    registrations.delete(handler);
    throw error;
  }
  registration.eventId = eventId;
  return () => {
    registrations.delete(handler);
    void invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
}
