"""The native folder picker and save dialog, answered with real key presses."""

import os

from harness import TEST_BINARY, AppTestCase, find_window, focus_window, keyboard


class DialogTest(AppTestCase):
    def start(self):
        folders = self.make_folders()
        app = self.start_app(folders, binary=TEST_BINARY)
        app.wait_for_page()
        return folders, app

    def test_folder_picker_answers_the_chosen_folder_or_null(self):
        folders, app = self.start()
        notes = os.path.join(folders.home, "notes")
        os.makedirs(notes)
        open(os.path.join(notes, "a.txt"), "w").close()

        app.start_invoke("e2e:pick_folder", {"title": "Select Knowledge Folder"})
        focus_window(find_window("Select Knowledge Folder"))
        # A typed "/" opens the dialog's location entry.
        keyboard("type", "--delay", "5", notes)
        keyboard("key", "Return")
        self.assertEqual(app.settled_invoke(), {"ok": True, "value": notes})

        app.start_invoke("e2e:pick_folder", {"title": "Select Knowledge Folder"})
        focus_window(find_window("Select Knowledge Folder"))
        keyboard("key", "Escape")
        self.assertEqual(app.settled_invoke(), {"ok": True, "value": None})

    def test_save_dialog_proposes_the_file_name(self):
        folders, app = self.start()
        app.start_invoke("e2e:save_file", {"title": "Export Artifact", "name": "Quarterly report.md"})
        focus_window(find_window("Export Artifact"))
        keyboard("key", "Return")
        self.assertEqual(app.settled_invoke(), {"ok": True, "value": os.path.join(folders.home, "Quarterly report.md")})

        app.start_invoke("e2e:save_file", {"title": "Export Artifact", "name": "x.docx"})
        focus_window(find_window("Export Artifact"))
        keyboard("key", "Escape")
        self.assertEqual(app.settled_invoke(), {"ok": True, "value": None})
