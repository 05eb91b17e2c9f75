"""The knowledge folder in the real window: picked in the settings with the native folder picker, indexed in the
background while the settings' sync button follows the "rag-status" events, and found loaded after a restart."""

import json
import os
import time

import test_agent
from harness import RECORD_EVENTS, AppTestCase, find_window, focus_window, keyboard, wait_until

# Marks the button whose text is arguments[0] so that a real click can reach it by a CSS selector.
MARK_BUTTON = """
const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);
if (!button) return false;
button.setAttribute('data-e2e', arguments[1]);
return true;
"""

SPINNING = "const icon = document.querySelector('[data-testid=sync-icon]');" \
    " return icon !== null && icon.getAttribute('class').includes('animate-spin');"


def click_button(app, text):
    mark = "b" + str(abs(hash(text)))
    app.session.wait_for("return (" + "function() {" + MARK_BUTTON + "}).apply(null, arguments)", text, mark)
    app.session.find(f"[data-e2e='{mark}']").click()


class KnowledgeTest(AppTestCase):
    def test_picked_folder_is_indexed_with_progress_and_loaded_at_the_next_start(self):
        # The first embedding is held, so the run can be seen while it goes on.
        server = test_agent.FakeModelServer(
            {"embeddings": [{"json": {"embedding": [1.0, 0.0, 0.0]}, "hold": "first"}], "embedding": [0.0, 1.0, 0.0]}
        )
        self.addCleanup(server.close)
        folders = self.make_folders()
        notes = os.path.join(folders.home, "notes")
        os.makedirs(os.path.join(notes, "deeper"))
        with open(os.path.join(notes, "kestrels.md"), "w") as f:
            f.write("# Kestrels\nKestrels hover before they strike.\n")
        with open(os.path.join(notes, "deeper", "falcons.txt"), "w") as f:
            f.write("Falcons are fast.")
        # Two subfolders, so that the picker's location entry has nothing to complete after the typed path.
        os.makedirs(os.path.join(notes, "older"))

        app = self.start_app(folders)
        app.wait_for_page()
        config = app.invoke("get_config")["value"]
        config["ollama_base_url"] = server.base_url
        self.assertEqual(app.invoke("update_config", {"config": config}), {"ok": True, "value": None})
        # The page keeps its own copy of the settings and sends it whole on every change: let it read them again.
        app.session.execute("location.reload()")
        app.wait_for_page()
        app.session.wait_for(
            "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Settings & Profile')"
        )
        app.session.execute(RECORD_EVENTS)

        # Settings, the engine tab, then the folder picker.
        click_button(app, "Settings & Profile")
        click_button(app, "Engine & Search")
        click_button(app, "Select")
        focus_window(find_window("Select Knowledge Folder"))
        keyboard("type", "--delay", "5", notes)
        # The entry completes the typed folder with "/": the first Return takes the completion, the second the folder.
        keyboard("key", "Return")
        time.sleep(0.5)
        keyboard("key", "Return")

        # The page stores the folder and shows the sync button, spinning while the run waits for its embedding.
        app.session.wait_for(
            "return document.querySelector('[data-testid=knowledge-folder]').textContent === arguments[0]", notes
        )
        app.session.wait_for(SPINNING, timeout=20)
        app.save_screenshot("knowledge-indexing.png")
        def stored_config():
            with open(os.path.join(folders.app_data_dir, "config.json")) as f:
                return json.load(f)

        stored = wait_until(lambda: stored_config()["knowledge_folder"] == notes and stored_config(), what="the folder saved")
        self.assertEqual(stored["ollama_base_url"], server.base_url)

        server.command({"cmd": "release", "gate": "first"})
        app.session.wait_for("return !(function() {" + SPINNING + "})()", timeout=30)

        delivered = app.session.execute("return window.__delivered")
        statuses = [json.loads(payload) for event, payload in delivered if event == "rag-status"]
        self.assertEqual(statuses[0], {"progress": 0, "status": "indexing", "total": 2})
        self.assertEqual(statuses[-1], {"progress": 2, "status": "idle", "total": 2})
        announced = sorted(s["current"] for s in statuses[1:-1])
        self.assertEqual(announced, [os.path.join(notes, "deeper", "falcons.txt"), os.path.join(notes, "kestrels.md")])

        index_path = os.path.join(folders.app_data_dir, "rag_index.json")
        entries = wait_until(lambda: os.path.exists(index_path) and json.load(open(index_path)), what="the index file")
        self.assertEqual(sorted(e["source"] for e in entries), announced)

        app.close_like_user()
        self.assertEqual(app.wait_exit(), 0)
        embeddings = len([r for r in server.command({"cmd": "requests"})["requests"] if r["path"] == "/api/embeddings"])

        # The next start loads the index and finds both files unchanged.
        again = self.start_app(folders)
        again.wait_for_page()
        wait_until(lambda: "Indexing finished. Total entries: 2" in again.output(), what="the start-up run")
        output = again.output()
        self.assertIn("Loaded 2 RAG entries.", output)
        self.assertIn("Skipping unchanged file: " + os.path.join(notes, "kestrels.md"), output)
        self.assertIn("Skipping unchanged file: " + os.path.join(notes, "deeper", "falcons.txt"), output)
        requests = server.command({"cmd": "requests"})["requests"]
        self.assertEqual(len([r for r in requests if r["path"] == "/api/embeddings"]), embeddings)
        again.close_like_user()
        self.assertEqual(again.wait_exit(), 0)
