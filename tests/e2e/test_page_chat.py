"""A research request as the user makes it in the window, in English and in Japanese: typed and sent with Enter,
the plan approved on its live card, the answer with its references (opened in the system's browser), the
conversation kept in the sidebar and in the data folder across a restart, opened again and deleted."""

import json
import os

from harness import APP_ORIGIN, AppTestCase, wait_until
from page import FakeModelServer, Page, default_config, histories_dir, profile_language, stored_histories, write_config

PAGE_HTML = (
    "<!doctype html><html><head><title>Kestrels</title></head><body><h1>How kestrels hunt</h1>"
    "<p>Kestrels hover facing the wind and drop onto voles and beetles.</p></body></html>"
)

# Per interface language: the request, the model's words in that language, and the page's own texts for it.
LANGUAGES = {
    "en": {
        "profile": "English",
        "question": "How do kestrels hunt in open fields?",
        "plan": "PLAN: read a field guide page about kestrels, then summarise their hunting.",
        "answer": "Kestrels hunt by hovering into the wind above open ground, watching for voles and beetles, "
        "then dropping steeply onto their prey.",
        "welcome": "How can I help you today?",
        "placeholder": "Ask for research, analysis, or document creation...",
        "research_process": "DEEP RESEARCH PROCESS",
        "plan_label": "EXECUTION PLAN (PLAN)",
        "approval_label": "ACTION REQUIRES APPROVAL",
        "approval_text": "Research plan confirmed. Proceed with the research?",
        "approve": "Approve",
        "reject": "Reject & Stop",
        "approved": "\u2705 Execution approved.",
        "references": "References:",
        "show_trace": "SHOW EXECUTION TRACE",
        "hide_trace": "HIDE EXECUTION TRACE",
        "engine_online": "Engine Online",
        "recent_chats": "RECENT CHATS",
    },
    "ja": {
        "profile": "Japanese",
        "question": "チョウゲンボウは開けた野原でどうやって狩りをしますか？",
        "plan": "PLAN: チョウゲンボウの図鑑のページを読み、狩りの方法をまとめます。",
        "answer": "チョウゲンボウは風上に向かって空中に静止（ホバリング）し、地面のネズミや甲虫を探してから、"
        "獲物に向かって急降下して捕らえます。開けた草地や農地でよく見られる狩りの方法です。",
        "welcome": "何をお手伝いしましょうか？",
        "placeholder": "リサーチ、分析、文書作成を依頼...",
        "research_process": "ディープ・リサーチ・プロセス",
        "plan_label": "実行計画 (PLAN)",
        "approval_label": "承認が必要なアクション",
        "approval_text": "実行計画を確認しました。この内容でリサーチを開始してもよろしいですか？",
        "approve": "実行を承認",
        "reject": "拒否して中断",
        "approved": "\u2705 実行を承認しました。",
        "references": "参照ソース:",
        "show_trace": "実行トレースを表示",
        "hide_trace": "実行トレースを隠す",
        "engine_online": "エンジン オンライン",
        "recent_chats": "最近のチャット",
    },
}

ENTER = "\ue007"

PICKER = "[data-testid=model-picker]"
PICKER_OPTIONS = f"return [...document.querySelector('{PICKER}').options].map((o) => o.value)"

# The conversation's rows in the sidebar, with their titles and whether one is marked as the one on view.
SIDEBAR_ROWS = """
return [...document.querySelectorAll('[data-testid=chat-row]')].map((row) => {
  const open = row.querySelector('button');
  return [open.innerText.trim(), open.getAttribute('aria-current') === 'true'];
});
"""

# The messages on view, oldest first: their role and their shown text (without the trace of an answer).
MESSAGES = """
return [...document.querySelectorAll('[data-testid=message]')]
  .map((m) => [m.dataset.role, m.querySelector('.markdown-content').innerText.trim()]);
"""

# The lists of the answer: tag, marker style, indentation, where the items begin, and how many there are.
ANSWER_LISTS = """
const answer = document.querySelectorAll('[data-testid=message]')[1];
return [...answer.querySelectorAll('ul, ol')].map((list) => {
  const style = getComputedStyle(list);
  return [list.tagName, style.listStyleType, style.paddingLeft,
          Math.round(list.firstElementChild.getBoundingClientRect().left), list.children.length];
});
"""

# The weights of the answer's level-3 heading and of its first paragraph.
ANSWER_WEIGHTS = """
const answer = document.querySelectorAll('[data-testid=message]')[1];
return ['h3', 'p'].map((tag) => getComputedStyle(answer.querySelector(tag)).fontWeight);
"""


class PageChatTest(AppTestCase):
    def test_research_request_in_english(self):
        self.research_request("en")

    def test_research_request_in_japanese(self):
        self.research_request("ja")

    def research_request(self, lang):
        texts = LANGUAGES[lang]
        server = FakeModelServer(
            {
                "models": ["llama3:8b", "nomic-embed-text:latest"],
                "defaults": {
                    "/kestrels.html": {"headers": {"Content-Type": "text/html; charset=utf-8"}, "body": PAGE_HTML}
                },
            }
        )
        self.addCleanup(server.close)
        source = server.base_url + "/kestrels.html"
        fetch = {"function": {"name": "fetch_web_page", "arguments": {"url": source}}}
        for reply in (
            {"message": {"content": texts["plan"]}},
            {"message": {"content": "", "tool_calls": [fetch]}},
            {"message": {"content": texts["answer"]}},
        ):
            self.assertTrue(server.command({"cmd": "enqueue", "path": "/api/chat", "reply": reply})["ok"])

        folders = self.make_folders()
        opened = folders.install_fake_browser()
        write_config(folders, profile_language(default_config(ollama_base_url=server.base_url), texts["profile"]))
        app = self.start_app(folders)
        app.wait_for_page()
        page = Page(app, f"page_chat.{lang}")

        # The welcome view, with the engine online and the one chat model chosen (the embedding model is no chat
        # model).
        page.wait_text(texts["welcome"])
        page.wait_text(texts["engine_online"])
        app.session.wait_for(f"return document.querySelector('{PICKER}').value === 'llama3:8b'")
        self.assertEqual(app.session.execute(PICKER_OPTIONS), ["llama3:8b"])
        # The list draws no light system box of its own: apart from the name's letters it shows the dark header.
        self.assertLess(page.light_share(app.session.find(PICKER)), 0.4)
        placeholder = app.session.execute("return document.querySelector('textarea').placeholder")
        self.assertEqual(placeholder, texts["placeholder"])
        page.shot("welcome")

        # Type the request and send it with Enter.
        box = page.type_into("textarea", texts["question"])
        self.assertEqual(app.session.execute("return document.querySelector('textarea').value"), texts["question"])
        page.shot("typed")
        box.send_keys(ENTER)

        # The live trace shows the plan and waits for the approval: the request stands as the user's message, the
        # input is disabled, and the model has been asked once.
        approve = page.find_text(texts["approve"], "button")
        self.assertTrue(page.has_text(texts["reject"], "button"))
        page.wait_text(texts["research_process"])
        self.assertIn(texts["plan"], self.card_text(app, "plan"))
        self.assertEqual(self.card_label(app, "plan"), texts["plan_label"])
        self.assertEqual(self.card_label(app, "approval_required"), texts["approval_label"])
        self.assertIn(texts["approval_text"], self.card_text(app, "approval_required"))
        self.assertEqual(app.session.execute(MESSAGES), [["user", texts["question"]]])
        self.assertTrue(app.session.execute("return document.querySelector('textarea').disabled"))
        self.assertEqual(app.session.execute("return document.querySelector('textarea').value"), "")
        self.assertEqual(len(server.chat_requests()), 1)
        page.shot("plan-waits-for-approval")

        approve.click()

        # The answer arrives with the page it read as a reference; the trace panel is gone and the input usable.
        app.session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 2", timeout=30)
        messages = app.session.execute(MESSAGES)
        self.assertEqual(messages[0], ["user", texts["question"]])
        role, shown = messages[1]
        self.assertEqual(role, "assistant")
        self.assertIn(texts["answer"], shown)
        self.assertIn(texts["references"], shown)
        link = app.session.execute(
            "return [...document.querySelectorAll('[data-testid=message] a')]"
            ".map((e) => [e.innerText, e.getAttribute('href')])"
        )
        self.assertEqual(link, [[source, source]])
        self.assertIsNone(app.session.execute("return document.querySelector('[data-testid=research-progress]')"))
        self.assertFalse(app.session.execute("return document.querySelector('textarea').disabled"))
        self.assertEqual(len(server.chat_requests()), 3)
        self.assertEqual(len(server.requests("/kestrels.html")), 1)
        page.shot("answer-with-references")

        # The reference opens in the system's browser; the window stays on the page.
        page.click("[data-testid=message] a")
        wait_until(lambda: opened() == [source], what="the browser asked to open the reference")
        self.assertEqual(app.session.execute("return location.origin"), APP_ORIGIN)

        # The trace of the answer opens on request: the approved plan is there, without approval buttons.
        page.click_text(texts["show_trace"])
        page.find_text(texts["hide_trace"], "button")
        self.assertIn(texts["approved"], self.card_text(app, "user_action"))
        # Its check mark is drawn as the colour emoji, not as a missing-glyph box.
        body = app.session.find("[data-testid=trace-card][data-kind=user_action] > div:last-child")
        mark = page.pixels(page.text_area(body, 0, 1))
        self.assertTrue(any(g > 150 and r < 120 and b < 120 for r, g, b in mark), "no green in the check mark")
        self.assertFalse(page.has_text(texts["approve"], "button"))
        page.shot("answer-trace-open")

        # The conversation is listed, marked as the one on view, and stored under its id in the data folder.
        title = self.title_of(texts["question"])
        app.session.wait_for("return document.querySelectorAll('[data-testid=chat-row]').length === 1")
        self.assertEqual(app.session.execute(SIDEBAR_ROWS), [[title, True]])
        stored = stored_histories(folders)
        self.assertEqual(len(stored), 1)
        (file_name, history), = stored.items()
        self.assertEqual(file_name, history["id"] + ".json")
        self.assertEqual(history["title"], title)
        self.assertEqual([m["role"] for m in history["messages"]], ["user", "assistant"])
        self.assertEqual(history["messages"][0]["content"], texts["question"])
        self.assertTrue(history["messages"][1]["content"].startswith(texts["answer"]))
        self.assertIn(source, history["messages"][1]["content"])

        # After a restart the conversation is still listed; opening it shows it again, without a trace.
        app.close_like_user()
        self.assertEqual(app.wait_exit(), 0)
        app = self.start_app(folders)
        app.wait_for_page()
        page = Page(app, page.prefix)
        page.shots = 6
        page.wait_text(texts["welcome"])
        app.session.wait_for("return document.querySelectorAll('[data-testid=chat-row]').length === 1")
        self.assertEqual(app.session.execute(SIDEBAR_ROWS), [[title, False]])
        page.shot("restarted")

        page.click_text(title, "[data-testid=chat-row] button")
        app.session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 2")
        messages = app.session.execute(MESSAGES)
        self.assertEqual(messages[0], ["user", texts["question"]])
        self.assertIn(texts["answer"], messages[1][1])
        self.assertIn(texts["references"], messages[1][1])
        self.assertFalse(page.has_text(texts["show_trace"], "button"))
        self.assertEqual(app.session.execute(SIDEBAR_ROWS), [[title, True]])
        page.shot("reopened-from-sidebar")

        # Deleting it at the row's trash button removes row, file and view at once.
        row = page.find_text(title, "[data-testid=chat-row]")
        page.hover(row)
        app.session.execute("return arguments[0].querySelector('[data-testid=delete-chat]')", row).click()
        app.session.wait_for("return document.querySelectorAll('[data-testid=chat-row]').length === 0")
        page.wait_text(texts["welcome"])
        self.assertEqual(app.session.execute("return document.querySelectorAll('[data-testid=message]').length"), 0)
        self.assertEqual(os.listdir(histories_dir(folders)), [])
        self.assertIn(texts["recent_chats"], page.text())
        page.shot("deleted")

    def test_a_rejected_plan_and_a_stopped_run_end_with_the_agents_words(self):
        texts = LANGUAGES["en"]
        server = FakeModelServer({"models": ["llama3:8b"], "chat": [{"message": {"content": texts["plan"]}}]})
        self.addCleanup(server.close)
        folders = self.make_folders()
        write_config(folders, profile_language(default_config(ollama_base_url=server.base_url), "English"))
        app = self.start_app(folders)
        app.wait_for_page()
        page = Page(app, "page_chat.stop")
        app.session.wait_for(f"return document.querySelector('{PICKER}').value === 'llama3:8b'")

        # Reject & Stop: the agent records the refusal and answers that it stopped; the answer is stored.
        page.type_into("textarea", texts["question"]).send_keys(ENTER)
        page.click_text(texts["reject"])
        app.session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 2", timeout=30)
        self.assertEqual(app.session.execute(MESSAGES)[1], ["assistant", "Stopped because the plan was not approved."])
        self.assertEqual(len(server.chat_requests()), 1)
        page.click_text(texts["show_trace"])
        self.assertIn("\u274c Execution denied.", self.card_text(app, "user_action"))
        app.session.wait_for("return document.querySelectorAll('[data-testid=chat-row]').length === 1")
        page.shot("plan-rejected")

        # Stop while the model is still thinking: the page is idle at once, and the run ends with the agent's
        # interruption answer, stored as a conversation of its own.
        self.assertTrue(server.command({"cmd": "enqueue", "path": "/api/chat", "reply": {"hold": "never"}})["ok"])
        page.click_text("New Chat")
        app.session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 0")
        page.type_into("textarea", "Why do kestrels hover?").send_keys(ENTER)
        page.wait_css("[data-testid=research-progress]")
        page.wait_text("Thinking...")
        wait_until(lambda: len(server.chat_requests()) == 2, what="the held model request")
        page.shot("running")
        page.click("button[title='Stop Research']")
        app.session.wait_for("return document.querySelector('[data-testid=research-progress]') === null")
        app.session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 2", timeout=30)
        self.assertEqual(app.session.execute(MESSAGES)[1], ["assistant", "Interrupted."])
        self.assertFalse(app.session.execute("return document.querySelector('textarea').disabled"))
        app.session.wait_for("return document.querySelectorAll('[data-testid=chat-row]').length === 2")
        self.assertEqual(len(stored_histories(folders)), 2)
        page.shot("stopped")

    def test_numbered_lists_of_an_answer_show_their_numbers_and_small_headings_stand_out(self):
        pages = {
            f"/{name}.html": {"headers": {"Content-Type": "text/html; charset=utf-8"}, "body": PAGE_HTML}
            for name in ("kestrels", "falcons")
        }
        server = FakeModelServer({"models": ["llama3:8b"], "defaults": pages})
        self.addCleanup(server.close)
        fetches = [
            {"function": {"name": "fetch_web_page", "arguments": {"url": server.base_url + path}}} for path in pages
        ]
        answer = (
            "### How kestrels hunt\n\nThey hover into the wind [1], then drop onto their prey [2].\n\n"
            "- voles\n- beetles\n\n1. hover\n2. watch\n3. drop\n"
        )
        for reply in ({"message": {"content": "", "tool_calls": fetches}}, {"message": {"content": answer}}):
            self.assertTrue(server.command({"cmd": "enqueue", "path": "/api/chat", "reply": reply})["ok"])
        folders = self.make_folders()
        write_config(folders, profile_language(default_config(ollama_base_url=server.base_url), "English"))
        app = self.start_app(folders)
        app.wait_for_page()
        page = Page(app, "page_chat.lists")
        app.session.wait_for(f"return document.querySelector('{PICKER}').value === 'llama3:8b'")
        page.type_into("textarea", "How do kestrels hunt?").send_keys(ENTER)
        app.session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 2", timeout=30)

        # The model's own numbered list and the references appended to the answer are numbered, indented as the
        # bulleted list is; the level-3 heading is bold beside the regular text.
        lists = app.session.execute(ANSWER_LISTS)
        self.assertEqual([kind for kind, *_ in lists], ["UL", "OL", "OL"])
        self.assertEqual([style for _, style, *_ in lists], ["disc", "decimal", "decimal"])
        self.assertEqual(len({(padding, left) for _, _, padding, left, _ in lists}), 1, lists)
        self.assertEqual([items for *_, items in lists][1:], [3, 2])
        self.assertEqual(app.session.execute(ANSWER_WEIGHTS), ["700", "400"])
        # The numbers are drawn: the strip left of each numbered item holds light text on the dark bubble.
        for item in app.session.execute("return [...document.querySelectorAll('[data-testid=message] ol > li')]"):
            x, y, _, height = page.element_area(item)
            marker = page.pixels((x - 18, y, 18, height))
            self.assertGreater(sum(1 for p in marker if min(p) > 150), 3, "no number drawn")
        page.shot("numbered-lists")

    def test_a_send_to_a_model_server_gone_since_start_names_the_cause_and_keeps_the_question(self):
        server = FakeModelServer({"models": ["llama3:8b"]})
        self.addCleanup(server.close)
        port = int(server.base_url.rsplit(":", 1)[1])
        folders = self.make_folders()
        write_config(folders, profile_language(default_config(ollama_base_url=server.base_url), "English"))
        app = self.start_app(folders)
        app.wait_for_page()
        page = Page(app, "page_chat.server_gone")
        page.wait_text("Engine Online")
        app.session.wait_for(f"return document.querySelector('{PICKER}').value === 'llama3:8b'")

        server.close()
        question = "Does the model server still answer?"
        page.type_into("textarea", question).send_keys(ENTER)

        # The notice names what failed, with the client's own words after the page's; the header follows.
        app.session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 2", timeout=30)
        messages = app.session.execute(MESSAGES)
        self.assertEqual(messages[0], ["user", question])
        prefix = "Could not get an answer from the model server: "
        self.assertTrue(messages[1][1].startswith(prefix), messages[1])
        self.assertGreater(len(messages[1][1]), len(prefix))
        self.assertNotIn("Interrupted by user.", page.text())
        page.wait_text("Engine Offline")
        self.assertFalse(app.session.execute("return document.querySelector('textarea').disabled"))
        app.session.wait_for("return document.querySelectorAll('[data-testid=chat-row]').length === 1")
        page.shot("failed-send")

        # The server is back where the app looks for it and the user asks again: the model reads both questions
        # but not the notice, which stays on screen; the header says the server answers.
        answer = "Yes, it answers again."
        server = FakeModelServer({"models": ["llama3:8b"], "chat": [{"message": {"content": answer}}]}, port=port)
        self.addCleanup(server.close)
        retry = "Please try again."
        page.type_into("textarea", retry).send_keys(ENTER)
        app.session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 4", timeout=30)
        self.assertEqual(self.conversation_read_by_model(server), [["user", question], ["user", retry]])
        messages = app.session.execute(MESSAGES)
        self.assertEqual(messages[2:], [["user", retry], ["assistant", answer]])
        self.assertTrue(messages[1][1].startswith(prefix), messages[1])
        page.wait_text("Engine Online")
        page.shot("answered-after-retry")

        # Question, notice, retry and answer were stored: after a restart they are listed and open again, and the
        # notice read back from storage is still left out of what the model reads.
        app.close_like_user()
        self.assertEqual(app.wait_exit(), 0)
        app = self.start_app(folders)
        app.wait_for_page()
        page = Page(app, page.prefix)
        page.shots = 2
        title = self.title_of(question)
        app.session.wait_for("return document.querySelectorAll('[data-testid=chat-row]').length === 1")
        self.assertEqual(app.session.execute(SIDEBAR_ROWS), [[title, False]])
        page.click_text(title, "[data-testid=chat-row] button")
        app.session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 4")
        self.assertEqual(app.session.execute(MESSAGES), messages)
        page.shot("failed-send-reopened")

        app.session.wait_for(f"return document.querySelector('{PICKER}').value === 'llama3:8b'")
        still = {"cmd": "enqueue", "path": "/api/chat", "reply": {"message": {"content": "Still."}}}
        self.assertTrue(server.command(still)["ok"])
        follow_up = "And now?"
        page.type_into("textarea", follow_up).send_keys(ENTER)
        app.session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 6", timeout=30)
        self.assertEqual(
            self.conversation_read_by_model(server),
            [["user", question], ["user", retry], ["assistant", answer], ["user", follow_up]],
        )

    def conversation_read_by_model(self, server):
        """The conversation of the last chat request, as [role, content] pairs, without the system prompt."""
        sent = json.loads(server.chat_requests()[-1]["body"])["messages"]
        return [[m["role"], m["content"]] for m in sent if m["role"] != "system"]

    def card_text(self, app, kind):
        return app.session.execute(
            "const c = document.querySelector(`[data-testid=trace-card][data-kind=${arguments[0]}]`);"
            " return c ? c.innerText : null",
            kind,
        )

    def card_label(self, app, kind):
        return app.session.execute(
            "const c = document.querySelector(`[data-testid=trace-card][data-kind=${arguments[0]}]`);"
            " return c.querySelector('span.font-bold').innerText",
            kind,
        )

    def title_of(self, question):
        # The first 20 UTF-16 code units of the request (the requests here have no surrogate pairs).
        return question[:20]
