"""A research run through the real bridge: trace steps reach the page as they happen, a plan waits for approval."""

import json

from harness import RECORD_EVENTS, AppTestCase
from page import FakeModelServer


PLAN = "PLAN: look up how kestrels hunt."
ANSWER = "Kestrels hover in place while they hunt, watching the ground for voles, insects and small birds below them."


class AgentTest(AppTestCase):
    def test_trace_steps_reach_the_page_in_order_and_approval_unblocks_the_plan(self):
        server = FakeModelServer({"chat": [{"message": {"content": PLAN}}, {"message": {"content": ANSWER}}]})
        self.addCleanup(server.close)
        app = self.start_app(self.make_folders())
        app.wait_for_page()

        config = app.invoke("get_config")["value"]
        config["ollama_base_url"] = server.base_url
        config["auto_approve_research"] = False
        self.assertEqual(app.invoke("update_config", {"config": config}), {"ok": True, "value": None})

        app.session.execute(RECORD_EVENTS)
        app.start_invoke(
            "send_message", {"model": "test-model", "messages": [{"role": "user", "content": "How do kestrels hunt?"}]}
        )
        # The plan waits: its steps are on the page, the command has not answered.
        app.session.wait_for(
            "return window.__delivered.some(([e, p]) => e === 'trace-step'"
            " && JSON.parse(p).role === 'approval_required')",
            timeout=20,
        )
        self.assertIsNone(app.session.execute("return window.__pending"))
        self.assertEqual(len(server.chat_requests()), 1)

        self.assertEqual(app.invoke("approve_tool"), {"ok": True, "value": None})
        reply = app.settled_invoke(timeout=30)
        self.assertTrue(reply["ok"], reply)
        response = reply["value"]
        self.assertEqual(response["answer"], ANSWER)
        self.assertEqual(
            [step["role"] for step in response["trace"]],
            ["model_raw", "plan", "approval_required", "user_action", "model_raw", "thought"],
        )
        self.assertEqual(response["trace"][3]["content"], "\u2705 Execution approved.")

        # The page's listener got every step, in the order of the trace.
        delivered = app.session.execute("return window.__delivered")
        steps = [json.loads(payload) for event, payload in delivered if event == "trace-step"]
        self.assertEqual(steps, response["trace"])

        # The approved plan went back to the model with the nudge to execute it.
        requests = server.chat_requests()
        self.assertEqual(len(requests), 2)
        messages = json.loads(requests[1]["body"])["messages"]
        self.assertEqual(messages[-2], {"content": PLAN, "role": "assistant"})
        self.assertEqual(messages[-1]["role"], "user")
        self.assertEqual(app.invoke("approve_tool"), {"ok": False, "error": "No pending tool approval"})
