"""What the page tests share: the fake model server program, settings written before a start, and a driver for
the page as a user meets it (texts on screen, clicks on what carries a text, typing, hovering) that keeps a
screenshot of every step in the build folder's e2e-artifacts folder."""

import json
import os
import subprocess
import tempfile
import time

from harness import ARTIFACTS, BINARY, decode_png

# The fake model server program is built next to the app (tests/support/fake_model_server.md).
FAKE_MODEL_SERVER = os.path.join(os.path.dirname(BINARY), "fake_model_server")


class FakeModelServer:
    """The fake model server program, scripted through its standard input. `port` fixes the port (to bring a
    server up where the app already looks for one); by default a free one is chosen."""

    def __init__(self, script, port=None):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(script, f)
            self.script_path = f.name
        command = [FAKE_MODEL_SERVER, "--script", self.script_path]
        if port is not None:
            command += ["--port", str(port)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base_url = json.loads(self.process.stdout.readline())["base_url"]

    def command(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def requests(self, path):
        return [r for r in self.command({"cmd": "requests"})["requests"] if r["path"] == path]

    def chat_requests(self):
        return self.requests("/api/chat")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        if os.path.exists(self.script_path):
            os.unlink(self.script_path)


def default_config(**changes):
    """The settings a first start writes, with the given top-level fields replaced."""
    config = {
        "installed_mcp": [],
        "enabled_tools": [
            "read_file",
            "list_directory",
            "web_search",
            "fetch_web_page",
            "get_date_time",
            "get_system_info",
            "read_clipboard",
            "get_weather",
            "query_knowledge_base",
            "convert_markdown_to_html",
            "save_as_docx",
        ],
        "user_profile": {
            "name": "",
            "hide_name": True,
            "location": "",
            "hide_location": True,
            "age": "",
            "hide_age": True,
            "language": "",
            "hide_language": True,
        },
        "ollama_base_url": "http://localhost:11434",
        "search_endpoint_url": "https://html.duckduckgo.com/html/?q={}",
        "knowledge_folder": None,
        "auto_approve_research": False,
        "last_selected_model": "",
    }
    config.update(changes)
    return config


def profile_language(config, language):
    config["user_profile"]["language"] = language
    return config


def write_config(folders, config):
    os.makedirs(folders.app_data_dir, exist_ok=True)
    with open(os.path.join(folders.app_data_dir, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False, indent=2)


def read_config(folders):
    with open(os.path.join(folders.app_data_dir, "config.json"), encoding="utf-8") as f:
        return json.load(f)


def histories_dir(folders):
    return os.path.join(folders.app_data_dir, "histories")


def stored_histories(folders):
    """The stored conversation files by id."""
    folder = histories_dir(folders)
    stored = {}
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                history = json.load(f)
            stored[name] = history
    return stored


# Finds the innermost element matching the selector whose shown text (trimmed) is exactly, or contains, the
# text; hidden elements (no layout box) do not count.
FIND_BY_TEXT = """
const [selector, text, exact] = arguments;
const shown = (e) => e.getClientRects().length > 0;
const matches = (e) => {
  const own = e.innerText.replace(/\\s+/g, " ").trim();
  return exact ? own === text : own.includes(text);
};
const found = [...document.querySelectorAll(selector)].filter((e) => shown(e) && matches(e));
return found.find((e) => !found.some((other) => other !== e && e.contains(other))) || null;
"""

# The window area (x, y, width, height) that the characters [start, end) of an element's text take on screen.
TEXT_RECT = """
const [element, start, end] = arguments;
const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
let offset = 0, node, range = document.createRange(), begun = false;
while ((node = walker.nextNode())) {
  const length = node.data.length;
  if (!begun && start < offset + length) { range.setStart(node, start - offset); begun = true; }
  if (begun && end <= offset + length) { range.setEnd(node, end - offset); break; }
  offset += length;
}
const r = range.getBoundingClientRect();
return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)];
"""

ELEMENT_RECT = """
const r = arguments[0].getBoundingClientRect();
return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)];
"""

# Resolves after two frames have been drawn, so a screenshot shows the page's latest state.
AFTER_PAINT = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
"""


class Page:
    """The page in a running app, as the user sees it. Screenshots are named `<prefix>.<nn>-<step>.png`."""

    def __init__(self, app, prefix):
        self.app = app
        self.session = app.session
        self.prefix = prefix
        self.shots = 0

    # What is on screen.
    def text(self):
        return self.session.execute("return document.body.innerText")

    def inner_text(self, element):
        """An element's text as shown, with its line breaks (the driver's element text joins blocks without them)."""
        return self.session.execute("return arguments[0].innerText", element)

    def wait_text(self, text, timeout=20):
        """Waits until the text is shown somewhere on the page."""
        return self.session.wait_for("return document.body.innerText.includes(arguments[0])", text, timeout=timeout)

    def wait_no_text(self, text, timeout=20):
        return self.session.wait_for("return !document.body.innerText.includes(arguments[0])", text, timeout=timeout)

    def find_text(self, text, selector="*", exact=True, timeout=20):
        """The element (matching the selector) that shows exactly this text, once there is one."""
        return self.session.wait_for(FIND_BY_TEXT, selector, text, exact, timeout=timeout)

    def has_text(self, text, selector="*", exact=True):
        return self.session.execute(FIND_BY_TEXT, selector, text, exact) is not None

    # Input, through the web view's own pointer and keyboard.
    def click_text(self, text, selector="button", exact=True, timeout=20):
        return self.click_element(self.find_text(text, selector, exact, timeout))

    def click(self, css, timeout=20):
        return self.click_element(self.wait_css(css, timeout))

    def click_element(self, element):
        # The driver refuses an element that a scrolling box has clipped instead of scrolling it into view, as a
        # user would: scroll first.
        self.session.execute("arguments[0].scrollIntoView({block: 'nearest', behavior: 'instant'})", element)
        element.click()
        return element

    def wait_css(self, css, timeout=20):
        return self.session.wait_for("return document.querySelector(arguments[0])", css, timeout=timeout)

    def hover(self, element):
        self.session.perform(
            [
                {
                    "type": "pointer",
                    "id": "mouse",
                    "parameters": {"pointerType": "mouse"},
                    "actions": [{"type": "pointerMove", "origin": element.to_json(), "x": 0, "y": 0}],
                }
            ]
        )

    def type_into(self, css, text):
        element = self.click(css)
        element.send_keys(text)
        return element

    # Records.
    def shot(self, step):
        """Keeps a screenshot of the window once the page has drawn its latest state."""
        self.session.execute_async(AFTER_PAINT)
        # Colour and size transitions of the page take up to half a second.
        time.sleep(0.6)
        self.shots += 1
        return self.app.save_screenshot(f"{self.prefix}.{self.shots:02d}-{step}.png")

    def pixels(self, area):
        """The colours (r, g, b) of a window area (x, y, width, height), as the X server shows it now."""
        self.session.execute_async(AFTER_PAINT)
        time.sleep(0.6)
        x, y, width, height = area
        with tempfile.NamedTemporaryFile(suffix=".png") as f:
            subprocess.run(
                ["import", "-window", str(self.app.x_window()), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                 f"PNG24:{f.name}"],
                check=True,
            )
            w, h, pixel = decode_png(f.read())
        return [pixel(i, j) for j in range(h) for i in range(w)]

    def light_share(self, element):
        """The share of an element's area drawn in near-white: small for text on the page's dark surfaces, large
        for a light system control."""
        pixels = self.pixels(self.element_area(element))
        return sum(1 for p in pixels if min(p) > 200) / len(pixels)

    def element_area(self, element):
        return self.session.execute(ELEMENT_RECT, element)

    def text_area(self, element, start, end):
        return self.session.execute(TEXT_RECT, element, start, end)

    def shot_window(self, window, step):
        """Keeps a screenshot of another X window (a native dialog of the app)."""
        time.sleep(0.6)
        self.shots += 1
        folder = ARTIFACTS or tempfile.gettempdir()
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{self.prefix}.{self.shots:02d}-{step}.png")
        subprocess.run(["import", "-window", str(window), f"PNG24:{path}"], check=True)
        return path

