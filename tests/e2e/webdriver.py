"""A small W3C WebDriver client (standard library only) for driving the app through WebKitWebDriver."""

import json
import time
import urllib.error
import urllib.request

# The W3C key for a web element reference inside JSON.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

# Key codes of the W3C actions API.
KEYS = {
    "control": "\ue009",
    "shift": "\ue008",
    "alt": "\ue00a",
    "meta": "\ue03d",
    "enter": "\ue007",
    "escape": "\ue00c",
}


class WebDriverError(Exception):
    """An error answer of the driver: `error` is the W3C error code, `message` its text."""

    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


def request(method, url, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("Content-Type", "application/json; charset=utf-8")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as response:
            answer = json.loads(response.read() or b"{}")
    except urllib.error.HTTPError as error:
        try:
            value = json.loads(error.read()).get("value", {})
        except ValueError:
            value = {}
        raise WebDriverError(error.code, value.get("error", "unknown error"), value.get("message", "")) from None
    return answer.get("value")


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def _url(self, suffix=""):
        return f"element/{self.id}{suffix}"

    def click(self):
        self.session.command("POST", self._url("/click"), {})

    def text(self):
        return self.session.command("GET", self._url("/text"))

    def send_keys(self, text):
        self.session.command("POST", self._url("/value"), {"text": text})

    def rect(self):
        return self.session.command("GET", self._url("/rect"))

    def to_json(self):
        return {ELEMENT_KEY: self.id}


class Session:
    """One WebDriver session: the driver at `base_url` has started the app and handed us its window."""

    def __init__(self, base_url, capabilities, timeout=60):
        self.base_url = base_url.rstrip("/")
        answer = request("POST", f"{self.base_url}/session", {"capabilities": capabilities}, timeout=timeout)
        self.id = answer["sessionId"]
        self.capabilities = answer.get("capabilities", {})

    def command(self, method, path, body=None, timeout=60):
        return request(method, f"{self.base_url}/session/{self.id}/{path}", body, timeout=timeout)

    def delete(self):
        request("DELETE", f"{self.base_url}/session/{self.id}")

    # Navigation and window.
    def navigate(self, url):
        self.command("POST", "url", {"url": url})

    def url(self):
        return self.command("GET", "url")

    def title(self):
        return self.command("GET", "title")

    def window_rect(self):
        return self.command("GET", "window/rect")

    def close_window(self):
        return self.command("DELETE", "window")

    # Scripts. Arguments and results are JSON values; elements travel as Element.
    def execute(self, script, *args):
        return self._wrap(self.command("POST", "execute/sync", {"script": script, "args": self._args(args)}))

    def execute_async(self, script, *args, timeout=60):
        """Runs `script` with a callback as its last argument; answers what the script passes to it."""
        body = {"script": script, "args": self._args(args)}
        return self._wrap(self.command("POST", "execute/async", body, timeout=timeout))

    def set_script_timeout(self, seconds):
        self.command("POST", "timeouts", {"script": int(seconds * 1000)})

    # Frames: an element for one of the current frame's frames, or None for the top frame.
    def switch_to_frame(self, element):
        self.command("POST", "frame", {"id": element.to_json() if element is not None else None})

    # Elements.
    def find(self, css):
        value = self.command("POST", "element", {"using": "css selector", "value": css})
        return Element(self, value[ELEMENT_KEY])

    def find_all(self, css):
        values = self.command("POST", "elements", {"using": "css selector", "value": css})
        return [Element(self, v[ELEMENT_KEY]) for v in values]

    # Input: real key and pointer events through the web view.
    def perform(self, actions):
        self.command("POST", "actions", {"actions": actions})
        self.command("DELETE", "actions")

    def click_with_keys(self, element, keys):
        """Clicks the element's centre while holding the named modifier keys (see KEYS)."""
        codes = [KEYS[k] for k in keys]
        key_actions = [{"type": "keyDown", "value": c} for c in codes]
        pointer = [
            {"type": "pointerMove", "origin": element.to_json(), "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0},
            {"type": "pointerUp", "button": 0},
        ]
        # Both sources advance tick by tick: the keys go down first, then the pointer acts, then the keys go up.
        keys_source = key_actions + [{"type": "pause"}] * len(pointer) + [{"type": "keyUp", "value": c} for c in codes]
        pointer_source = [{"type": "pause"}] * len(key_actions) + pointer + [{"type": "pause"}] * len(codes)
        self.perform(
            [
                {"type": "key", "id": "keyboard", "actions": keys_source},
                {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer_source},
            ]
        )

    def wait_for(self, script, *args, timeout=10, interval=0.05):
        """Evaluates `script` (which returns a value) until it returns something truthy; returns that."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.execute(script, *args)
            except WebDriverError as error:
                # A navigation (a reload, the first load) that unloads the page while the script runs ends
                # the script without an answer: the page is not there yet, so ask again.
                if error.error != "no such frame" or "unload" not in error.message:
                    raise
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"waited {timeout} s for: {script}")
            time.sleep(interval)

    def _args(self, args):
        return [a.to_json() if isinstance(a, Element) else a for a in args]

    def _wrap(self, value):
        if isinstance(value, dict) and ELEMENT_KEY in value:
            return Element(self, value[ELEMENT_KEY])
        if isinstance(value, list):
            return [self._wrap(v) for v in value]
        return value
