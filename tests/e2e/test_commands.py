"""Settings and stored conversations through the real bridge in the window."""

import json
import os

from harness import AppTestCase


class CommandsTest(AppTestCase):
    def test_get_config_answers_the_settings_stored_in_the_data_folder(self):
        folders = self.make_folders()
        app = self.start_app(folders)
        app.wait_for_page()
        reply = app.invoke("get_config")
        self.assertTrue(reply["ok"], reply)
        path = os.path.join(folders.app_data_dir, "config.json")
        self.assertTrue(os.path.isfile(path))
        with open(path, encoding="utf-8") as f:
            stored = json.load(f)
        self.assertEqual(reply["value"], stored)
        self.assertEqual(list(stored)[0], "installed_mcp")
        self.assertEqual(stored["ollama_base_url"], "http://localhost:11434")

        # A change saved through update_config is what the next get_config answers.
        stored["last_selected_model"] = "qwen2:7b"
        self.assertEqual(app.invoke("update_config", {"config": stored}), {"ok": True, "value": None})
        self.assertEqual(app.invoke("get_config")["value"]["last_selected_model"], "qwen2:7b")

    def test_a_conversation_is_stored_listed_and_removed(self):
        folders = self.make_folders()
        app = self.start_app(folders)
        app.wait_for_page()
        history = {
            "id": "chat-e2e",
            "title": "Kestrels 🦅",
            "messages": [
                {"role": "user", "content": "How do kestrels hunt?"},
                {"role": "assistant", "content": "They hover.", "trace": [{"role": "plan", "content": "x"}]},
            ],
            "updated_at": "2024-05-06T07:08:09+09:00",
        }
        self.assertEqual(app.invoke("update_chat_history", {"history": history}), {"ok": True, "value": None})
        path = os.path.join(folders.app_data_dir, "histories", "chat-e2e.json")
        self.assertTrue(os.path.isfile(path))

        listed = app.invoke("get_chat_histories")
        self.assertTrue(listed["ok"], listed)
        stored = [h for h in listed["value"] if h["id"] == "chat-e2e"]
        self.assertEqual(len(stored), 1)
        self.assertEqual(stored[0]["title"], "Kestrels 🦅")
        # The page's own keys are not kept.
        self.assertEqual(
            stored[0]["messages"],
            [{"role": "user", "content": "How do kestrels hunt?"}, {"role": "assistant", "content": "They hover."}],
        )

        self.assertEqual(app.invoke("remove_chat_history", {"id": "chat-e2e"}), {"ok": True, "value": None})
        self.assertFalse(os.path.exists(path))
        self.assertEqual([h for h in app.invoke("get_chat_histories")["value"] if h["id"] == "chat-e2e"], [])

    def test_argument_errors_reach_the_page_as_text(self):
        app = self.start_app(self.make_folders())
        app.wait_for_page()
        self.assertEqual(
            app.invoke("remove_chat_history", {"id": 5}),
            {
                "ok": False,
                "error": "invalid args `id` for command `remove_chat_history`: "
                "invalid type: integer `5`, expected a string",
            },
        )
        self.assertEqual(app.invoke("Get_config"), {"ok": False, "error": "command Get_config not found"})
