"""The settings dialog in the window: the profile language switches the page and is stored, a catalogue tool is
switched, the knowledge folder is picked in the native folder picker and its sync follows the indexing
progress; every tab and the tool editor are kept as screenshots in English and in Japanese."""

import os

from harness import TEST_BINARY, AppTestCase, find_window, focus_window, keyboard, wait_until
from page import Page, default_config, profile_language, read_config, write_config

DEFAULT_TOOLS = default_config()["enabled_tools"]

# The texts of the dialog that each tab shows, per interface language (labels in capitals as drawn).
TEXTS = {
    "en": {
        "sidebar_settings": "Settings & Profile",
        "new_chat": "New Chat",
        "tabs": {
            "general": (
                "General Settings",
                ["PRIVACY & PROFILE", "USER NAME", "PREFERRED LANGUAGE", "Auto-Approve Research Plan"],
            ),
            "engine": ("Engine & Search", ["OLLAMA CONNECTION", "KNOWLEDGE FOLDER (RAG)", "No folder selected"]),
            "tools": ("Managed Tools", ["SEARCH & RESEARCH", "FILE OPERATIONS", "SYSTEM & INFO", "DOCUMENT"]),
            "custom": ("Extensions / MCP", ["Add external MCP servers or custom scripts to your AI agent."]),
        },
        "headers": {
            "general": "GENERAL SETTINGS",
            "engine": "ENGINE & SEARCH",
            "tools": "STANDARD TOOLS",
            "custom": "EXTENSIONS / MCP",
        },
        "close": "Close",
        "add_tool": "Add Extension",
        "editor": [
            "TOOL TYPE", "External MCP Server", "Inline Script", "COMMAND (NPX, PYTHON, ETC.)", "Cancel", "Save"
        ],
        "editor_script": ["RUNTIME", "INPUT SCHEMA (JSON)", "SOURCE CODE"],
        "cancel": "Cancel",
        "script_type": "Inline Script",
        "select": "Select",
        "sync": "Sync",
        "no_folder": "No folder selected",
    },
    "ja": {
        "sidebar_settings": "設定 & プロファイル",
        "new_chat": "新規チャット",
        "tabs": {
            "general": ("全般設定", ["プライバシー & プロファイル", "ユーザー名", "優先言語", "実行計画を自動承認"]),
            "engine": ("エンジン & 検索", ["OLLAMA 接続", "ナレッジフォルダ (RAG)", "フォルダ未選択"]),
            "tools": ("管理ツール", ["検索・調査", "ファイル操作", "システム・情報", "ドキュメント作成"]),
            "custom": ("拡張機能 / MCP", ["外部の MCP サーバや独自のスクリプトを AI に追加できます。"]),
        },
        "headers": {"general": "全般設定", "engine": "エンジン & 検索", "tools": "標準ツール管理", "custom": "拡張機能 / MCP"},
        "close": "閉じる",
        "add_tool": "拡張機能を追加",
        "editor": ["ツールの種類", "外部 MCP サーバ", "インラインスクリプト", "実行コマンド (NPX, PYTHON等)", "キャンセル", "保存"],
        "editor_script": ["実行環境", "入力スキーマ (JSON)", "ソースコード"],
        "cancel": "キャンセル",
        "script_type": "インラインスクリプト",
        "select": "選択",
        "sync": "同期",
        "no_folder": "フォルダ未選択",
    },
}

DIALOG = "[role=dialog]"


def window_shown(title):
    try:
        find_window(title, timeout=0)
        return True
    except TimeoutError:
        return False


class PageSettingsTest(AppTestCase):
    def open_settings(self, page, lang):
        page.click_text(TEXTS[lang]["sidebar_settings"])
        return page.wait_css(DIALOG)

    def dialog_text(self, app):
        return app.session.execute("return document.querySelector(arguments[0]).innerText", DIALOG)

    def visit_tabs(self, page, lang):
        """Shows each tab, checks its texts and keeps a screenshot of it, then the tool editor's two forms."""
        texts = TEXTS[lang]
        for tab, (label, shown) in texts["tabs"].items():
            page.click_text(label, f"{DIALOG} nav button")
            page.wait_text(texts["headers"][tab])
            dialog = self.dialog_text(page.app)
            for text in shown:
                self.assertIn(text, dialog, f"{lang} {tab}")
            page.shot(f"settings-{tab}-{lang}")

        page.click_text(texts["add_tool"])
        page.app.session.wait_for("return document.querySelectorAll(arguments[0]).length === 2", DIALOG)
        editor = page.app.session.execute("return document.querySelectorAll(arguments[0])[1].innerText", DIALOG)
        for text in texts["editor"]:
            self.assertIn(text, editor, lang)
        title = page.app.session.execute(
            "return document.querySelectorAll(arguments[0])[1].getAttribute('aria-label')", DIALOG
        )
        self.assertEqual(title, texts["add_tool"])
        page.shot(f"tool-editor-server-{lang}")
        page.click_text(texts["script_type"], f"{DIALOG} button")
        page.wait_text(texts["editor_script"][0])
        editor = page.app.session.execute("return document.querySelectorAll(arguments[0])[1].innerText", DIALOG)
        for text in texts["editor_script"]:
            self.assertIn(text, editor, lang)
        page.shot(f"tool-editor-script-{lang}")
        page.click_text(texts["cancel"], f"{DIALOG} button")
        page.app.session.wait_for("return document.querySelectorAll(arguments[0]).length === 1", DIALOG)

    def choose_language(self, page, language):
        page.app.session.execute(
            "return document.querySelector(`#profile-language-input option[value=${arguments[0]}]`)", language
        ).click()

    def test_profile_language_switches_every_text_and_is_stored(self):
        folders = self.make_folders()
        # A first start on a Japanese desktop: the page starts in Japanese, the stored profile has no language.
        app = self.start_app(folders, extra_env={"LANGUAGE": "ja_JP"})
        app.wait_for_page()
        page = Page(app, "page_settings.language")
        page.wait_text(TEXTS["ja"]["new_chat"])
        self.assertEqual(read_config(folders)["user_profile"]["language"], "")

        self.open_settings(page, "ja")
        page.wait_text("全般設定")
        # With no stored language the list shows no choice, so the language the page already shows can be picked.
        shown = app.session.execute("return document.querySelector('#profile-language-input').value")
        self.assertEqual(shown, "")
        # Drawn like the text boxes beside it, not as a light system box.
        self.assertLess(page.light_share(app.session.find("#profile-language-input")), 0.4)
        page.shot("settings-general-first-start-ja")
        self.choose_language(page, "Japanese")
        wait_until(lambda: read_config(folders)["user_profile"]["language"] == "Japanese", what="Japanese stored")
        page.wait_text("全般設定")

        # English: the open dialog and the page behind it switch at once, and the profile stores it.
        self.choose_language(page, "English")
        page.wait_text("General Settings")
        page.wait_text(TEXTS["en"]["new_chat"])
        self.assertNotIn("全般設定", page.text())
        wait_until(lambda: read_config(folders)["user_profile"]["language"] == "English", what="English stored")
        self.visit_tabs(page, "en")

        # Back to Japanese, from the general tab.
        page.click_text("General Settings", f"{DIALOG} nav button")
        self.choose_language(page, "Japanese")
        page.wait_text("全般設定")
        page.wait_text(TEXTS["ja"]["new_chat"])
        self.assertNotIn("General Settings", page.text())
        wait_until(lambda: read_config(folders)["user_profile"]["language"] == "Japanese", what="Japanese stored")
        self.visit_tabs(page, "ja")

        page.click_text(TEXTS["ja"]["close"], f"{DIALOG} footer button")
        app.session.wait_for("return document.querySelector(arguments[0]) === null", DIALOG)

        # The next start, now on an English desktop, begins in the chosen language.
        app.close_like_user()
        self.assertEqual(app.wait_exit(), 0)
        app = self.start_app(folders)
        app.wait_for_page()
        page = Page(app, "page_settings.language-restart")
        page.wait_text(TEXTS["ja"]["new_chat"])
        self.assertEqual(read_config(folders)["user_profile"]["language"], "Japanese")

    def test_catalogue_tools_switch_on_and_off_in_the_stored_settings(self):
        folders = self.make_folders()
        write_config(folders, profile_language(default_config(), "English"))
        app = self.start_app(folders)
        app.wait_for_page()
        page = Page(app, "page_settings.tools")
        self.open_settings(page, "en")
        page.click_text("Managed Tools", f"{DIALOG} nav button")

        pressed = "return document.querySelector(`[data-testid=tool-${arguments[0]}]`).getAttribute('aria-pressed')"
        self.assertEqual(app.session.execute(pressed, "save_as_docx"), "true")
        self.assertEqual(app.session.execute(pressed, "web_search"), "true")

        page.click("[data-testid=tool-save_as_docx]")
        app.session.wait_for(pressed + " === 'false'", "save_as_docx")
        without_docx = [t for t in DEFAULT_TOOLS if t != "save_as_docx"]
        wait_until(lambda: read_config(folders)["enabled_tools"] == without_docx, what="stored")
        page.click("[data-testid=tool-web_search]")
        app.session.wait_for(pressed + " === 'false'", "web_search")
        expected = [t for t in without_docx if t != "web_search"]
        wait_until(lambda: read_config(folders)["enabled_tools"] == expected, what="stored")
        page.click("[data-testid=tool-save_as_docx]")
        app.session.wait_for(pressed + " === 'true'", "save_as_docx")
        wait_until(lambda: read_config(folders)["enabled_tools"] == expected + ["save_as_docx"], what="stored")
        page.shot("switched")

    def test_knowledge_folder_is_picked_in_the_native_picker_and_sync_follows_the_indexing(self):
        folders = self.make_folders()
        notes = os.path.join(folders.home, "research notes")
        os.makedirs(notes)
        with open(os.path.join(notes, "kestrels.txt"), "w") as f:
            f.write("Kestrels hover.\n")
        write_config(folders, profile_language(default_config(), "English"))
        app = self.start_app(folders, binary=TEST_BINARY)
        app.wait_for_page()
        page = Page(app, "page_settings.folder")
        self.open_settings(page, "en")
        page.click_text("Engine & Search", f"{DIALOG} nav button")
        folder_box = "return document.querySelector('[data-testid=knowledge-folder]').innerText"
        self.assertEqual(app.session.execute(folder_box), "No folder selected")
        self.assertFalse(page.has_text("Sync", f"{DIALOG} button"))

        # Cancelling the picker changes nothing.
        page.click_text("Select", f"{DIALOG} button")
        picker = find_window("Select Knowledge Folder")
        focus_window(picker)
        keyboard("key", "Escape")
        wait_until(lambda: not window_shown("Select Knowledge Folder"), what="the picker closed")
        self.assertEqual(app.session.execute(folder_box), "No folder selected")
        self.assertIsNone(read_config(folders)["knowledge_folder"])

        # Choosing a folder shows it, stores it and offers the sync.
        page.click_text("Select", f"{DIALOG} button")
        picker = find_window("Select Knowledge Folder")
        focus_window(picker)
        page.shot_window(picker, "native-folder-picker")
        keyboard("type", "--delay", "5", notes)
        keyboard("key", "Return")
        app.session.wait_for(folder_box + " === arguments[0]", notes)
        wait_until(lambda: read_config(folders)["knowledge_folder"] == notes, what="the folder stored")
        page.find_text("Sync", f"{DIALOG} button")
        page.shot("folder-chosen")

        # The sync icon turns while an indexing run reports progress, whoever started it, and stops at its end.
        spin = "return getComputedStyle(document.querySelector('[data-testid=sync-icon]')).animationName"
        self.assertEqual(app.session.execute(spin), "none")
        self.emit_rag_status(app, {"status": "indexing", "progress": 0, "total": 1})
        app.session.wait_for(spin + " === 'spin'")
        self.emit_rag_status(app, {"status": "indexing", "progress": 1, "total": 1, "current": "kestrels.txt"})
        page.shot("sync-turning")
        self.emit_rag_status(app, {"status": "idle", "progress": 1, "total": 1})
        app.session.wait_for(spin + " === 'none'")

    def emit_rag_status(self, app, payload):
        reply = app.invoke("e2e:emit", {"events": [{"event": "rag-status", "payload": payload}]})
        self.assertEqual(reply, {"ok": True, "value": None})
