"""A long conversation history in the window: the sidebar lists every stored conversation although it draws only
the rows in view, scrolling to its end reaches the oldest one, and opening that one shows its messages."""

import json
import os
import time

from harness import AppTestCase
from page import Page, histories_dir

COUNT = 400

# The sidebar's rows as drawn: position in the whole list, list length, title.
DRAWN_ROWS = """
return [...document.querySelectorAll('[data-testid=chat-row]')].map((row) =>
  [Number(row.getAttribute('aria-posinset')), Number(row.getAttribute('aria-setsize')), row.innerText.trim()]);
"""

MESSAGES = """
return [...document.querySelectorAll('[data-testid=message]')]
  .map((m) => [m.dataset.role, m.querySelector('.markdown-content').innerText.trim()]);
"""


def write_histories(folders):
    folder = histories_dir(folders)
    os.makedirs(folder)
    for i in range(COUNT):
        # Conversation 0 is the oldest, so it is listed last.
        record = {
            "id": f"conversation-{i}",
            "title": f"Conversation {i}",
            "messages": [
                {"role": "user", "content": f"Question number {i}"},
                {"role": "assistant", "content": f"Answer number {i}, " + "with some words " * 40},
            ],
            "updated_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1_700_000_000 + i * 3600)),
        }
        with open(os.path.join(folder, record["id"] + ".json"), "w", encoding="utf-8") as f:
            json.dump(record, f, indent=2)


class PageHistoryTest(AppTestCase):
    def test_a_long_history_is_listed_whole_and_its_oldest_conversation_opens(self):
        folders = self.make_folders()
        write_histories(folders)
        app = self.start_app(folders)
        app.wait_for_page()
        page = Page(app, "history")

        app.session.wait_for(
            "return document.querySelector('[data-testid=chat-row]')?.getAttribute('aria-setsize') === arguments[0]",
            str(COUNT),
        )
        drawn = app.session.execute(DRAWN_ROWS)
        self.assertLess(len(drawn), COUNT)
        self.assertEqual(drawn[0], [1, COUNT, f"Conversation {COUNT - 1}"])
        page.shot("top")

        # Scrolled to its end, the sidebar draws the oldest conversation last.
        app.session.execute(
            "const list = document.querySelector('[data-testid=sidebar] [role=list]');"
            "list.parentElement.parentElement.scrollTop = 1e9;"
        )
        app.session.wait_for(
            "return [...document.querySelectorAll('[data-testid=chat-row]')]"
            ".some((row) => row.getAttribute('aria-posinset') === arguments[0])",
            str(COUNT),
        )
        drawn = app.session.execute(DRAWN_ROWS)
        self.assertEqual(drawn[-1], [COUNT, COUNT, "Conversation 0"])
        self.assertEqual([r[0] for r in drawn], list(range(drawn[0][0], COUNT + 1)))
        page.shot("end")

        page.click_text("Conversation 0", "[data-testid=chat-row] button")
        app.session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 2")
        messages = app.session.execute(MESSAGES)
        self.assertEqual(messages[0], ["user", "Question number 0"])
        self.assertTrue(messages[1][1].startswith("Answer number 0, with some words"))
        page.shot("opened")
