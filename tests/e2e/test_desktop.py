"""The desktop tools on a real X display: the clipboard shared with other programs, message boxes answered with
real key presses and clicks, and a capture of the screen."""

import os
import re
import struct
import subprocess
import time
import zlib

from harness import TEST_BINARY, AppTestCase, find_window, focus_window, keyboard, wait_until

CACHE_FOLDER = "com.ostrel.app"
EMPTY_ERROR = "The clipboard contents were not available in the requested format or the clipboard is empty."
CONVERSION_ERROR = (
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the"
    " appropriate format."
)



def one_pixel_png():
    """A PNG of one red pixel: what an image viewer puts on the clipboard when an image is copied."""

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)
    pixels = zlib.compress(b"\0\xff\0\0\xff")
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


def xclip_read(target="UTF8_STRING"):
    """The CLIPBOARD selection as another X client reads it (bytes), or None when it cannot be had."""
    done = subprocess.run(
        ["xclip", "-selection", "clipboard", "-o", "-t", target], capture_output=True, timeout=10
    )
    return done.stdout if done.returncode == 0 else None


def window_geometry(window):
    """{"X", "Y", "WIDTH", "HEIGHT"} of an X window, in screen pixels."""
    out = subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True, text=True, check=True
    ).stdout
    return {key: int(value) for key, value in (line.split("=", 1) for line in out.split()) if key != "SCREEN"}


class ClipboardOwner:
    """Another program holding the CLIPBOARD selection (xclip in the foreground) until it loses it or is ended."""

    def __init__(self, data, target="UTF8_STRING"):
        self.process = subprocess.Popen(
            ["xclip", "-selection", "clipboard", "-quiet", "-i", "-t", target],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.process.stdin.write(data)
        self.process.stdin.close()
        wait_until(lambda: xclip_read(target) == data, what="xclip to own the clipboard")

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=5)


class DesktopTest(AppTestCase):
    def start(self, extra_env=None):
        folders = self.make_folders()
        app = self.start_app(folders, binary=TEST_BINARY, extra_env=extra_env)
        app.wait_for_page()
        return folders, app

    def tool(self, app, name, args=None):
        return app.invoke("e2e:tool", {"name": name, "args": args or {}})

    def own_clipboard(self, data, target="UTF8_STRING"):
        owner = ClipboardOwner(data, target)
        self.addCleanup(owner.end)
        return owner

    # The clipboard.

    def test_clipboard_text_travels_both_ways_between_the_app_and_other_programs(self):
        folders, app = self.start()
        cases = [
            "日本語のテキスト、絵文字 🦊✨👩‍👩‍👧 と改行\n二行目",
            "<b>not markup</b> &amp; %s \\ \"quoted\"",
            "",
        ]
        for text in cases:
            with self.subTest(text=text):
                written = self.tool(app, "write_clipboard", {"text": text})
                self.assertEqual(written, {"ok": True, "value": {"status": "success"}})
                self.assertEqual(self.tool(app, "read_clipboard"), {"ok": True, "value": {"content": text}})
                # Another program reads the same text while the app holds the clipboard.
                self.assertEqual(xclip_read(), text.encode())

        # A text is placed up to its first NUL, for the app and for everyone else.
        self.tool(app, "write_clipboard", {"text": "before\u0000after"})
        self.assertEqual(self.tool(app, "read_clipboard"), {"ok": True, "value": {"content": "before"}})
        self.assertEqual(xclip_read(), b"before")

        # Text another program put there; that program loses the clipboard once the app writes.
        theirs = "Grüße aus xclip 😀 ✓\n"
        owner = self.own_clipboard(theirs.encode())
        self.assertEqual(self.tool(app, "read_clipboard"), {"ok": True, "value": {"content": theirs}})
        self.tool(app, "write_clipboard", {"text": "mine now"})
        self.assertEqual(owner.process.wait(timeout=10), 0)
        self.assertEqual(xclip_read(), b"mine now")

    def test_reading_a_clipboard_without_usable_text_fails_with_its_own_text(self):
        folders, app = self.start()
        # Only an image.
        image = self.own_clipboard(one_pixel_png(), target="image/png")
        self.assertEqual(self.tool(app, "read_clipboard"), {"ok": False, "error": EMPTY_ERROR})
        # Nobody holds the clipboard any more.
        image.end()
        self.assertEqual(self.tool(app, "read_clipboard"), {"ok": False, "error": EMPTY_ERROR})
        # Text that is not UTF-8.
        self.own_clipboard(b"caf\xe9 \xff\xfe")
        self.assertEqual(self.tool(app, "read_clipboard"), {"ok": False, "error": CONVERSION_ERROR})
        # Text offered only in the oldest format (Latin-1) is converted.
        self.own_clipboard("café".encode("latin-1"), target="STRING")
        self.assertEqual(self.tool(app, "read_clipboard"), {"ok": True, "value": {"content": "café"}})

    # Message boxes.

    def open_box(self, app, tool, title, message):
        app.start_invoke("e2e:tool", {"name": tool, "args": {"title": title, "message": message}})
        window = find_window(title)
        box = wait_until(lambda: app.invoke("e2e:message_box", {"title": title})["value"], what="the message box")
        return window, box

    def answer_box(self, window, box, answer):
        if answer.startswith("click "):
            button = next(b for b in box["buttons"] if b["label"] == answer[len("click ") :])
            keyboard("mousemove", "--sync", str(button["x"]), str(button["y"]))
            keyboard("click", "1")
        else:
            focus_window(window)
            keyboard("key", answer)

    def test_show_message_is_an_information_box_whose_text_is_shown_as_given(self):
        folders, app = self.start()
        message = "<b>bold?</b> &amp; <i>x</i> %s %n %% {0}\nzweite Zeile 日本語"
        for answer in ["Return", "Escape", "click OK"]:
            with self.subTest(answer=answer):
                window, box = self.open_box(app, "show_message", "Report <ready>", message)
                self.assertEqual(box["text"], message)
                self.assertEqual(box["icon"], "dialog-information")
                self.assertEqual([b["label"] for b in box["buttons"]], ["OK"])
                self.answer_box(window, box, answer)
                self.assertEqual(app.settled_invoke(), {"ok": True, "value": {"status": "shown"}})

        # The text ends at its first NUL.
        window, box = self.open_box(app, "show_message", "Cut", "shown\u0000hidden")
        self.assertEqual(box["text"], "shown")
        self.answer_box(window, box, "Escape")
        self.assertEqual(app.settled_invoke(), {"ok": True, "value": {"status": "shown"}})

    def test_ask_confirmation_confirms_only_when_yes_is_chosen(self):
        folders, app = self.start()
        message = "Delete <all> files & folders in %s?"
        # The focus starts on No, so Return answers No; Escape closes the box.
        for answer, confirmed in [("click Yes", True), ("click No", False), ("Return", False), ("Escape", False)]:
            with self.subTest(answer=answer):
                window, box = self.open_box(app, "ask_confirmation", "Confirm deletion", message)
                self.assertEqual(box["text"], message)
                self.assertEqual(box["icon"], "dialog-warning")
                self.assertEqual(sorted(b["label"] for b in box["buttons"]), ["No", "Yes"])
                self.answer_box(window, box, answer)
                self.assertEqual(app.settled_invoke(), {"ok": True, "value": {"confirmed": confirmed}})

        # Yes from the keyboard: an arrow key moves the focus from No to Yes, the space bar presses it.
        window, box = self.open_box(app, "ask_confirmation", "Confirm deletion", message)
        labels = [b["label"] for b in box["buttons"]]
        focus_window(window)
        keyboard("key", "Left" if labels.index("Yes") < labels.index("No") else "Right")
        keyboard("key", "space")
        self.assertEqual(app.settled_invoke(), {"ok": True, "value": {"confirmed": True}})

    def test_the_main_window_keeps_taking_clicks_while_a_box_waits(self):
        folders, app = self.start()
        app.session.execute(
            "window.__clicks = 0;"
            "const cover = document.createElement('button');"
            "cover.style.cssText = 'position:fixed;inset:0;z-index:2147483647';"
            "cover.addEventListener('click', () => { window.__clicks += 1; });"
            "document.body.append(cover);"
        )
        window, box = self.open_box(app, "show_message", "Waiting", "Take your time")
        # A corner of the main window, away from the box in the middle of the screen.
        g = window_geometry(app.x_window())
        keyboard("mousemove", "--sync", str(g["X"] + 20), str(g["Y"] + 20))
        keyboard("click", "1")
        app.session.wait_for("return window.__clicks === 1")
        self.assertIsNotNone(app.invoke("e2e:message_box", {"title": "Waiting"})["value"])
        self.answer_box(window, box, "Return")
        self.assertEqual(app.settled_invoke(), {"ok": True, "value": {"status": "shown"}})

    # Screen capture.

    def capture(self, app, folders):
        before = int(time.time())
        reply = self.tool(app, "capture_screen")
        after = int(time.time())
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["value"]["status"], "success")
        path = reply["value"]["path"]
        folder, name = os.path.split(path)
        self.assertEqual(folder, os.path.join(folders.cache_home, CACHE_FOLDER))
        match = re.fullmatch(r"screenshot_([1-9][0-9]*)\.png", name)
        self.assertIsNotNone(match, name)
        self.assertTrue(before <= int(match.group(1)) <= after, (before, name, after))
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
        return path, width, height, depth, colour

    def test_capture_is_an_rgba_png_of_the_whole_display_in_the_cache_folder(self):
        folders, app = self.start()
        self.assertFalse(os.path.exists(os.path.join(folders.cache_home, CACHE_FOLDER)))
        # Paint the page one colour to find it in the picture.
        app.session.execute(
            "const cover = document.createElement('div');"
            "cover.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:rgb(250,20,130)';"
            "document.body.append(cover);"
        )
        app.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 200)));"
        )
        path, width, height, depth, colour = self.capture(app, folders)
        self.assertEqual((width, height, depth, colour), (1920, 1080, 8, 6))  # 6: RGB with alpha

        g = window_geometry(app.x_window())
        x, y = g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] // 2
        pixel = subprocess.run(
            ["convert", path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],%[fx:int(255*p{{{x},{y}}}.g)],"
             f"%[fx:int(255*p{{{x},{y}}}.b)],%[fx:int(255*p{{{x},{y}}}.a)]", "info:"],
            capture_output=True, text=True, check=True,
        ).stdout
        self.assertEqual(pixel, "250,20,130,255")

    def test_capture_at_a_scale_factor_keeps_the_physical_pixel_size(self):
        folders, app = self.start(extra_env={"GDK_SCALE": "2"})
        path, width, height, depth, colour = self.capture(app, folders)
        self.assertEqual((width, height, depth, colour), (1920, 1080, 8, 6))
