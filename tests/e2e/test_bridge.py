"""The page bridge in the real window: commands, refusals, events, and who may call.

Event tests use names of their own: the application's page listens to "trace-step" and "rag-status" itself.
"""

import json
import time

from harness import RECORD_EVENTS, TEST_BINARY, AppTestCase, RecordingServer

FOREIGN_PAGE_ERROR = "command refused: only the application's own page may call the back end"
SHAPE_ERROR = 'invalid command message: expected {"cmd": text, "args": object}'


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
        self.assertEqual(app.invoke("e2e:emit", {"events": events}), {"ok": True, "value": None})
        delivered = app.session.wait_for("return window.__delivered.length >= 21 && window.__delivered")
        self.assertEqual([e for e, _ in delivered], ["e2e-step"] * 21)
        self.assertEqual([json.loads(p) for _, p in delivered], steps)

        # After unlistening, nothing more arrives.
        self.assertEqual(
            app.invoke("plugin:event|unlisten", {"event": "e2e-step", "eventId": event_id}), {"ok": True, "value": None}
        )
        app.invoke("e2e:emit", {"events": [{"event": "e2e-step", "payload": {"role": "plan", "content": "late"}}]})
        time.sleep(0.3)
        self.assertEqual(app.session.execute("return window.__delivered.length"), 21)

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

        # A page of another origin (here the blank page) gets the bridge's refusal, whatever it asks.
        app.session.navigate("about:blank")
        for message in ['{"cmd": "get_config", "args": {}}', '{"cmd": "plugin:event|listen", "args": {"event": "x"}}']:
            answer = app.post(message)
            self.assertEqual(json.loads(answer["text"]), {"ok": False, "error": FOREIGN_PAGE_ERROR})

        # Back on its own page, the app serves again.
        app.session.navigate("kestrune://localhost/")
        app.wait_for_page()
        self.assertEqual(app.invoke("nothing_here")["error"], "command nothing_here not found")
