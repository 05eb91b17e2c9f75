"""The smaller views in the window, in English and in Japanese: the tool-call log before and after a tool call,
the manual, an artifact exported as Markdown through the native save dialog, and the set-up guide while the
model server is down, replaced by the welcome view once it is up and Retry is pressed."""

import os
import shutil
import tempfile

from harness import APP_ORIGIN, AppTestCase, find_window, focus_window, free_port, keyboard, wait_until
from page import FakeModelServer, Page, default_config, profile_language, write_config

ENTER = "\ue007"
PICKER = "[data-testid=model-picker]"
MESSAGE_COUNT = "return document.querySelectorAll('[data-testid=message]').length"

TEXTS = {
    "en": {
        "profile": "English",
        "question": "What time is it where I am?",
        "answer": "It is the afternoon where you are: the clock of your computer reads a time after noon, "
        "so there is still daylight for a walk.",
        "logs_title": "MCP Execution Logs",
        "no_logs": "No logs yet. Execute a tool to see details.",
        "input": "INPUT",
        "output": "OUTPUT",
        "manual_button": "User Manual",
        "manual_heading": "Kestrune Startup Guide",
        "manual_section": "Step 1: Install Ollama",
        "manual_link": "Ollama Official Site",
        "report_request": "Write field notes about kestrels.",
        "artifact_title": "Kestrel field notes",
        "artifact_body": "# Kestrel field notes\n\n| Habit | Detail |\n|---|---|\n| Hunting | Hovers into the wind |\n"
        "| Prey | Voles and beetles |\n\n- Nests in old crow nests\n- Seen over motorway verges",
        "marker": "\U0001f4e6 Artifact: Kestrel field notes created. You can check it in the right panel.",
        "export_name": "kestrel-notes.md",
        "onboarding_title": "Welcome to Kestrune",
        "onboarding_steps": ["1. Install Ollama", "2. Download Model", "3. Check Connection", "Go to Ollama Website"],
        "models_step": "Open a terminal and download the following models:",
        "retry": "Retry Connection",
        "engine_offline": "Engine Offline",
        "engine_online": "Engine Online",
        "welcome": "How can I help you today?",
        "suggestion": "Search for latest tech news",
    },
    "ja": {
        "profile": "Japanese",
        "question": "今何時ですか？",
        "answer": "現在の時刻を調べました。お使いのパソコンの時計では午後の時間帯です。まだ明るいので、散歩にも出かけられます。",
        "logs_title": "MCP 実行ログ",
        "no_logs": "ログはありません。ツールを実行して詳細を確認してください。",
        "input": "入力",
        "output": "出力",
        "manual_button": "ユーザーマニュアル",
        "manual_heading": "Kestrune スタートアップガイド",
        "manual_section": "ステップ 1：Ollama のインストール",
        "manual_link": "Ollama 公式サイト",
        "report_request": "チョウゲンボウの観察メモを書いてください。",
        "artifact_title": "チョウゲンボウの観察メモ",
        "artifact_body": "# チョウゲンボウの観察メモ\n\n| 習性 | 内容 |\n|---|---|\n| 狩り | 風上に向かってホバリングする |\n"
        "| 獲物 | ネズミや甲虫 |\n\n- 古いカラスの巣を使う\n- 河川敷でよく見られる",
        "marker": "\U0001f4e6 Artifact: チョウゲンボウの観察メモ 作成されました。右側のパネルから確認できます。",
        "export_name": "observations.md",
        "onboarding_title": "Kestrune へようこそ",
        "onboarding_steps": ["1. Ollama をインストール", "2. モデルをダウンロード", "3. 接続を確認", "Ollama公式サイトへ"],
        "models_step": "ターミナルを開き、以下のモデルをダウンロードしてください。",
        "retry": "接続を再試行",
        "engine_offline": "エンジン オフライン",
        "engine_online": "エンジン オンライン",
        "welcome": "何をお手伝いしましょうか？",
        "suggestion": "最新の技術ニュースを検索して",
    },
}


class PageViewsTest(AppTestCase):
    def start(self, lang, server_url, prefix):
        """Starts the app on the given model server in the language; answers the app, its page and the list of
        addresses the system's browser was asked to open."""
        folders = self.make_folders()
        opened = folders.install_fake_browser()
        write_config(folders, profile_language(default_config(ollama_base_url=server_url), TEXTS[lang]["profile"]))
        app = self.start_app(folders)
        app.wait_for_page()
        return app, Page(app, f"{prefix}.{lang}"), opened

    def chat_server(self, *replies):
        server = FakeModelServer({"models": ["llama3:8b"], "chat": list(replies)})
        self.addCleanup(server.close)
        return server

    def send(self, page, text):
        page.session.wait_for(f"return document.querySelector('{PICKER}').value === 'llama3:8b'")
        before = page.session.execute(MESSAGE_COUNT)
        page.type_into("textarea", text).send_keys(ENTER)
        page.session.wait_for(MESSAGE_COUNT + " === arguments[0]", before + 2, timeout=30)

    # ---- The tool-call log and the manual ------------------------------------------------------------------

    def test_logs_and_manual_in_english(self):
        self.logs_and_manual("en")

    def test_logs_and_manual_in_japanese(self):
        self.logs_and_manual("ja")

    def logs_and_manual(self, lang):
        texts = TEXTS[lang]
        clock = {"function": {"name": "get_date_time", "arguments": {}}}
        server = self.chat_server(
            {"message": {"content": "", "tool_calls": [clock]}}, {"message": {"content": texts["answer"]}}
        )
        app, page, opened = self.start(lang, server.base_url, "page_views.logs")

        # Before any tool call the log says so.
        page.click("button[title='View MCP Logs']")
        dialog = page.wait_css("[role=dialog]")
        page.wait_text(texts["logs_title"])
        self.assertEqual(page.inner_text(dialog).split("\n")[-1].strip(), texts["no_logs"])
        page.shot("logs-empty")
        page.click("[data-testid=close-logs]")
        page.wait_no_text(texts["logs_title"])

        # After a request in which the model called the clock tool, the call is listed with its input and result.
        self.send(page, texts["question"])
        page.click("button[title='View MCP Logs']")
        page.wait_text(texts["logs_title"])
        entries = app.session.execute(
            "return [...document.querySelectorAll('[data-testid=log-entry]')].map((e) => ["
            "e.querySelector('.text-cyan-400').innerText, e.querySelector('[data-testid=log-status]').innerText,"
            "e.querySelector('[data-testid=log-input]').innerText,"
            "e.querySelector('[data-testid=log-output]').innerText])"
        )
        self.assertEqual(len(entries), 1, entries)
        name, status, given, result = entries[0]
        self.assertEqual((name, status, given), ("get_date_time", "SUCCESS", "{}"))
        self.assertRegex(result, r"\d{4}-\d{2}-\d{2}")
        entry_text = app.session.execute("return document.querySelector('[data-testid=log-entry]').innerText")
        self.assertIn(texts["input"], entry_text)
        self.assertIn(texts["output"], entry_text)
        page.shot("logs-after-a-tool-call")
        page.click("[data-testid=close-logs]")
        page.wait_no_text(texts["logs_title"])

        # The manual comes in the language the interface shows (here the profile's).
        page.click_text(texts["manual_button"])
        page.wait_text(texts["manual_heading"])
        manual = app.session.execute("return document.querySelector('[role=dialog]').innerText")
        self.assertTrue(manual.startswith("User Manual"), manual[:40])
        self.assertIn(texts["manual_section"], manual)
        self.assertIn("ollama pull nomic-embed-text:latest", manual)
        heading = app.session.execute("return document.querySelector('[role=dialog] .markdown-content h1').innerText")
        self.assertEqual(heading, texts["manual_heading"])
        page.shot("manual")

        # Its link to the model server's site opens in the system's browser; the manual stays open.
        page.click_text(texts["manual_link"], "[role=dialog] a")
        wait_until(lambda: opened() == ["https://ollama.com/download"], what="the browser asked to open the site")
        self.assertTrue(page.has_text(texts["manual_heading"], "h1"))
        page.click("[data-testid=close-manual]")
        page.wait_no_text(texts["manual_heading"])

    # ---- Artifacts -----------------------------------------------------------------------------------------

    def test_artifact_export_as_markdown_in_english(self):
        self.artifact_export("en")

    def test_artifact_export_as_markdown_in_japanese(self):
        self.artifact_export("ja")

    def artifact_export(self, lang):
        texts = TEXTS[lang]
        element = f"<artifact title=\"{texts['artifact_title']}\">\n{texts['artifact_body']}\n</artifact>"
        answer = f"{texts['answer']}\n\n{element}\n"
        server = self.chat_server({"message": {"content": answer}})
        app, page, _ = self.start(lang, server.base_url, "page_views.artifact")
        target_folder = tempfile.mkdtemp(prefix="kestrune-export-")
        self.addCleanup(shutil.rmtree, target_folder, True)

        # The answer shows a marker in place of the artifact, and the panel opens with it listed.
        self.send(page, texts["report_request"])
        panel = page.wait_css("[data-testid=artifacts-panel]")
        quote = app.session.find("[data-testid=message][data-role=assistant] blockquote")
        self.assertEqual(page.inner_text(quote).strip(), texts["marker"])
        self.assertNotIn("Voles", page.text().replace(page.inner_text(panel), ""))
        # The parcel in the marker is drawn as the colour emoji.
        parcel = page.pixels(page.text_area(quote, 0, 2))
        self.assertTrue(any(max(p) - min(p) > 60 for p in parcel), "the marker's parcel has no colour")
        rows = app.session.execute(
            "return [...document.querySelectorAll('[data-testid=artifact-row]')].map((r) => r.innerText)"
        )
        self.assertEqual(len(rows), 1)
        self.assertTrue(rows[0].startswith(texts["artifact_title"]), rows)
        page.shot("panel-opened")

        # Opening it shows the body as Markdown: its heading and its table.
        page.click("[data-testid=artifact-row]")
        viewer = page.wait_css("[data-testid=artifact-viewer]")
        heading = app.session.execute("return arguments[0].querySelector('h1').innerText", viewer)
        self.assertEqual(heading, texts["artifact_title"])
        self.assertEqual(app.session.execute("return arguments[0].querySelectorAll('table tr').length", viewer), 3)
        page.shot("artifact-viewer")

        # MD asks where to write it in the native save dialog and writes the artifact's text there.
        page.click_text("MD")
        dialog = find_window("Export Artifact")
        focus_window(dialog)
        page.shot_window(dialog, "native-save-dialog")
        target = os.path.join(target_folder, texts["export_name"])
        keyboard("key", "ctrl+a")
        keyboard("type", "--delay", "5", target)
        keyboard("key", "Return")
        # The export writes the file the user named in place, so it exists before it is whole: wait until it
        # holds as many bytes as the artifact, then compare.
        body = texts["artifact_body"].encode()
        wait_until(
            lambda: os.path.exists(target) and os.path.getsize(target) >= len(body), timeout=10, what="the exported file"
        )
        with open(target, "rb") as f:
            self.assertEqual(f.read().decode(), texts["artifact_body"])
        page.shot("exported")

    # ---- Set-up guide and welcome view ---------------------------------------------------------------------

    def test_setup_guide_until_the_model_server_answers_in_english(self):
        self.setup_guide("en")

    def test_setup_guide_until_the_model_server_answers_in_japanese(self):
        self.setup_guide("ja")

    def setup_guide(self, lang):
        texts = TEXTS[lang]
        port = free_port()
        app, page, opened = self.start(lang, f"http://127.0.0.1:{port}", "page_views.setup")

        # Nothing answers: the guide with its three steps, the engine offline and no model to choose.
        guide = page.wait_css("[data-testid=onboarding-guide]")
        page.wait_text(texts["onboarding_title"])
        page.wait_text(texts["engine_offline"])
        shown = page.inner_text(guide)
        for step in texts["onboarding_steps"]:
            self.assertIn(step, shown)
        self.assertIn("ollama pull gemma4:e2b\nollama pull nomic-embed-text:latest", shown)
        # The commands go to a terminal, as on any Linux desktop.
        self.assertIn(texts["models_step"], shown)
        self.assertNotIn("PowerShell", shown)
        self.assertEqual(app.session.execute(f"return document.querySelector('{PICKER}').options.length"), 0)
        self.assertLess(page.light_share(app.session.find(PICKER)), 0.4)
        page.shot("guide-server-down")

        # The site link opens in the system's browser, and the window stays on the guide.
        page.click_text(texts["onboarding_steps"][3], "a")
        wait_until(lambda: opened() == ["https://ollama.com/"], what="the browser asked to open the site")
        self.assertEqual(app.session.execute("return location.origin"), APP_ORIGIN)
        self.assertTrue(page.has_text(texts["onboarding_title"], "h2"))

        # With the model server up, Retry Connection replaces the guide by the welcome view.
        server = FakeModelServer({"models": ["llama3:8b", "nomic-embed-text:latest"]}, port=port)
        self.addCleanup(server.close)
        page.click_text(texts["retry"])
        page.wait_text(texts["welcome"])
        page.wait_text(texts["engine_online"])
        app.session.wait_for(f"return document.querySelector('{PICKER}').value === 'llama3:8b'")
        self.assertIsNone(app.session.execute("return document.querySelector('[data-testid=onboarding-guide]')"))
        page.shot("welcome-after-retry")

        # A suggestion card fills the input box in the interface's language and sends nothing.
        page.click_text(texts["suggestion"])
        app.session.wait_for("return document.querySelector('textarea').value === arguments[0]", texts["suggestion"])
        self.assertEqual(server.chat_requests(), [])
        page.shot("suggestion-picked")

    # ---- Layout ----------------------------------------------------------------------------------------------

    def test_a_collapsed_sidebar_leaves_no_column(self):
        app, page, _ = self.start("en", f"http://127.0.0.1:{free_port()}", "page_views.sidebar")
        sidebar_width = "return document.querySelector('[data-testid=sidebar]').getBoundingClientRect().width"
        app.session.wait_for(sidebar_width + " === 240")
        page.click("[data-testid=toggle-sidebar]")
        # Past the width's animation nothing of it is left, not even its border.
        app.session.wait_for(sidebar_width + " === 0")
        main_left = "return document.querySelector('main').getBoundingClientRect().left"
        self.assertEqual(app.session.execute(main_left), 0)
        page.shot("sidebar-collapsed")
        page.click("[data-testid=toggle-sidebar]")
        app.session.wait_for(sidebar_width + " === 240")
