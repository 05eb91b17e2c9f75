"""The page bridge in the real window: commands, refusals, events, and who may call.

Event tests use names of their own: the application's page listens to "trace-step" and "rag-status" itself.
"""

import json
import os
import time

from harness import COMMAND_URL, RECORD_EVENTS, TEST_BINARY, AppTestCase, RecordingServer
from page import FakeModelServer

FOREIGN_PAGE_ERROR = "command refused: only the application's own page may call the back end"
SHAPE_ERROR = 'invalid command message: expected {"cmd": text, "args": object}'
MIB = 1024 * 1024

# A page script gone wrong: the shell's event poll gets its answer but never reads it, so it never asks again.
STOP_EVENT_POLL = """
const text = Response.prototype.text;
Response.prototype.text = function () {
  return this.url.endsWith("/__bridge/events") ? new Promise(() => {}) : text.call(this);
};
"""

# Under the address sanitizer freed memory is set aside before it is used again (256 MiB by default), which
# would show as growth; the memory tests measure what the app keeps, so almost nothing is set aside.
SMALL_QUARANTINE = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))}


def memory_mib(pid, field):
    """VmRSS (now) or VmHWM (the peak) of a process, in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    raise AssertionError(f"no {field} for process {pid}")


def reset_peak_memory(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class BridgeTest(AppTestCase):
    def test_unknown_commands_and_malformed_messages_are_refused_with_a_text(self):
        app = self.start_app(self.make_folders())
        app.wait_for_page()
        self.assertEqual(
            app.invoke("no_such_command", {"a": 1}), {"ok": False, "error": "command no_such_command not found"}
        )
        # Framework commands the shell does not offer are unknown too.
        self.assertEqual(
            app.invoke("plugin:window|close"), {"ok": False, "error": "command plugin:window|close not found"}
        )
        cases = [
            ("not json", "invalid command message: not JSON text"),
            ('{"cmd": "get_config", "args": {}', "invalid command message: not JSON text"),
            ("[]", SHAPE_ERROR),
            ('{"cmd": "get_config"}', SHAPE_ERROR),
            ('{"cmd": 7, "args": {}}', SHAPE_ERROR),
            ('{"cmd": "get_config", "args": []}', SHAPE_ERROR),
            ("[" * 5000 + "]" * 5000, "invalid command message: nested too deeply"),
            # Not text at all: the page's bridge always posts JSON text.
            ({"cmd": "get_config", "args": {}}, "invalid command message: not JSON text"),
        ]
        for message, error in cases:
            with self.subTest(message=str(message)[:40]):
                answer = app.post(message)
                self.assertEqual(answer["settled"], "reply")
                self.assertEqual(json.loads(answer["text"]), {"ok": False, "error": error})
        # The window still serves after all that.
        self.assertEqual(app.invoke("plugin:event|listen", {"event": "x", "target": {"kind": "Any"}, "handler": 1})["ok"], True)

    def test_a_command_that_drops_its_reply_still_settles_the_page_with_an_error(self):
        app = self.start_app(self.make_folders(), binary=TEST_BINARY)
        app.wait_for_page()
        self.assertEqual(app.invoke("e2e:drop"), {"ok": False, "error": "the command gave no answer"})

    def test_events_from_the_back_end_reach_only_the_pages_listeners_in_order(self):
        app = self.start_app(self.make_folders(), binary=TEST_BINARY)
        app.wait_for_page()
        app.session.execute(RECORD_EVENTS)
        listened = app.invoke("plugin:event|listen", {"event": "e2e-step", "target": {"kind": "Any"}, "handler": 1})
        self.assertTrue(listened["ok"])
        event_id = listened["value"]
        self.assertIsInstance(event_id, int)

        tricky = {"role": "thought", "content": 'quotes " \' </script> \u2028 \\ ${x} 日本語'}
        steps = [{"role": "plan", "content": f"step {i}"} for i in range(20)] + [tricky]
        events = [{"event": "e2e-step", "payload": s} for s in steps]
        # Nobody listens to this one: it must not reach the page.
        events.insert(5, {"event": "e2e-unheard", "payload": {"status": "idle", "progress": 0, "total": 0}})
        # The reply follows the events emitted before it: when the page has the reply, it has had them all.
        at_reply = app.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[1], { method: 'POST', body: arguments[0] }).then((response) => response.text())"
            ".then((reply) => done([JSON.parse(reply), window.__delivered.length]));",
            json.dumps({"cmd": "e2e:emit", "args": {"events": events}}),
            COMMAND_URL,
        )
        self.assertEqual(at_reply, [{"ok": True, "value": None}, 21])
        delivered = app.session.execute("return window.__delivered")
        self.assertEqual([e for e, _ in delivered], ["e2e-step"] * 21)
        self.assertEqual([json.loads(p) for _, p in delivered], steps)

        # After unlistening, nothing more arrives.
        self.assertEqual(
            app.invoke("plugin:event|unlisten", {"event": "e2e-step", "eventId": event_id}), {"ok": True, "value": None}
        )
        app.invoke("e2e:emit", {"events": [{"event": "e2e-step", "payload": {"role": "plan", "content": "late"}}]})
        time.sleep(0.3)
        self.assertEqual(app.session.execute("return window.__delivered.length"), 21)

    def test_a_page_that_stopped_taking_events_still_gets_its_replies_and_costs_bounded_memory(self):
        server = FakeModelServer({"chat": [{"message": {"content": "Kestrels hover while they hunt."}}]})
        self.addCleanup(server.close)
        app = self.start_app(self.make_folders(), binary=TEST_BINARY, extra_env=SMALL_QUARANTINE)
        app.wait_for_page()
        config = app.invoke("get_config")["value"]
        config["ollama_base_url"] = server.base_url
        self.assertTrue(app.invoke("update_config", {"config": config})["ok"])
        self.assertTrue(app.invoke("plugin:event|listen", {"event": "e2e-step", "handler": 1})["ok"])
        app.session.execute(STOP_EVENT_POLL)

        # A run's steps wait for a poll that never comes; its answer does not.
        app.start_invoke("send_message", {"model": "test-model", "messages": [{"role": "user", "content": "How?"}]})
        reply = app.settled_invoke(timeout=30)
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["value"]["answer"], "Kestrels hover while they hunt.")

        # 125 MiB of steps the page never takes: the app keeps only the newest few MiB of them.
        pid = app.process.pid
        before = memory_mib(pid, "VmRSS")
        step = {"role": "tool_output", "content": "x" * (128 * 1024)}
        app.start_invoke("e2e:emit", {"events": [{"event": "e2e-step", "payload": step}], "times": 1000})
        self.assertEqual(app.settled_invoke(timeout=180), {"ok": True, "value": None})
        grown = memory_mib(pid, "VmRSS") - before
        self.assertLess(grown, 60, f"the app grew by {grown} MiB")

        # A later command is answered too, about a second after it was finished at the latest.
        start = time.monotonic()
        self.assertEqual(app.invoke("get_config")["value"], config)
        self.assertLess(time.monotonic() - start, 15)

    def test_an_oversized_message_is_refused_without_being_read_whole(self):
        app = self.start_app(self.make_folders(), extra_env=SMALL_QUARANTINE)
        app.wait_for_page()
        pid = app.process.pid
        before = memory_mib(pid, "VmRSS")
        reset_peak_memory(pid)
        size = 200 * MIB
        app.session.set_script_timeout(300)
        refused, seconds = app.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const body = JSON.stringify({ cmd: 'get_config', args: { pad: 'x'.repeat(arguments[0]) } });"
            "const start = performance.now();"
            "fetch(arguments[1], { method: 'POST', body }).then((response) => response.text())"
            ".then((reply) => done([JSON.parse(reply), (performance.now() - start) / 1000]));",
            size,
            COMMAND_URL,
            timeout=300,
        )
        self.assertEqual(refused, {"ok": False, "error": "command message too large"})
        # Most of what remains is WebKit carrying 200 MiB between its processes; read whole and parsed, the
        # message took over a minute under the sanitizers.
        self.assertLess(seconds, 60)
        # WebKit itself holds the body about twice over before the app sees the request; reading it whole and
        # parsing it took the app past six times its size.
        grown = memory_mib(pid, "VmHWM") - before
        self.assertLess(grown, 4 * size // MIB, f"the app's peak grew by {grown} MiB")
        self.assertTrue(app.invoke("get_config")["ok"])

    def test_listeners_end_with_the_page_that_made_them(self):
        app = self.start_app(self.make_folders(), binary=TEST_BINARY)
        app.wait_for_page()
        app.invoke("plugin:event|listen", {"event": "e2e-unheard", "target": {"kind": "Any"}, "handler": 1})
        app.session.execute("location.reload()")
        app.wait_for_page()
        app.session.execute(RECORD_EVENTS)
        app.invoke("e2e:emit", {"events": [{"event": "e2e-unheard", "payload": {"status": "idle"}}]})
        time.sleep(0.3)
        self.assertEqual(app.session.execute("return window.__delivered"), [])

    def test_only_the_apps_own_page_reaches_the_bridge_and_the_view_never_leaves_it(self):
        server = RecordingServer()
        self.addCleanup(server.close)
        app = self.start_app(self.make_folders())
        app.wait_for_page()

        # The page cannot take the view, a frame or a new window elsewhere: nothing is even requested.
        app.session.execute(
            "const frame = document.createElement('iframe'); frame.src = arguments[0] + '/frame';"
            "document.body.appendChild(frame);"
            "window.__opened = window.open(arguments[0] + '/window');"
            "location.href = arguments[0] + '/page';",
            server.url,
        )
        time.sleep(1.0)
        self.assertEqual(server.requests, [])
        self.assertEqual(app.session.url(), "kestrune://localhost/")

        # A frame of another origin inside the app's own page (a sandboxed one) is refused too: its requests name
        # their origin. Neither it nor a page of another origin (here the blank page) moves the back end, whatever
        # it asks; it sees the bridge's refusal or, since the browser keeps the answer from another origin, a
        # failed request.
        config = app.invoke("get_config")["value"]
        messages = [
            json.dumps({"cmd": "update_config", "args": {"config": dict(config, last_selected_model="foreign")}}),
            '{"cmd": "plugin:event|listen", "args": {"event": "x"}}',
        ]
        app.session.execute(
            "const frame = document.createElement('iframe'); frame.id = 'sandboxed';"
            "frame.sandbox = 'allow-scripts'; frame.srcdoc = '<p>frame</p>'; document.body.appendChild(frame);"
        )
        app.session.switch_to_frame(app.session.wait_for("return document.getElementById('sandboxed')"))
        self.assertEqual(app.session.execute("return location.origin"), "null")
        for message in messages:
            self.assert_refused(app.post(message))
        app.session.switch_to_frame(None)
        self.assertEqual(app.invoke("get_config")["value"], config)

        app.session.navigate("about:blank")
        for message in messages:
            self.assert_refused(app.post(message))

        # Back on its own page, the app serves again.
        app.session.navigate("kestrune://localhost/")
        app.wait_for_page()
        self.assertEqual(app.invoke("nothing_here")["error"], "command nothing_here not found")
        self.assertEqual(app.invoke("get_config")["value"], config)

    def assert_refused(self, answer):
        if answer["settled"] == "reply":
            self.assertEqual(json.loads(answer["text"]), {"ok": False, "error": FOREIGN_PAGE_ERROR})
