"""Links the page hands to the system's opener, and the opener command's scope."""

import time

from harness import AppTestCase, wait_until

# Adds one link to the page and answers it; `prevented` links have a page handler that claims the click.
ADD_LINK = """
const [id, href, target, prevented] = arguments;
const link = document.createElement('a');
link.id = id;
link.href = href;
link.textContent = id;
link.style.cssText = 'display:block;position:relative;z-index:10;color:white;font-size:20px;padding:4px';
if (target) link.target = target;
if (prevented) link.addEventListener('click', (e) => e.preventDefault());
document.body.prepend(link);
return link;
"""


class OpenerTest(AppTestCase):
    def test_link_clicks_go_to_the_opener_only_for_web_mail_and_phone_links(self):
        folders = self.make_folders()
        opened = folders.install_fake_browser()
        app = self.start_app(folders)
        app.wait_for_page()

        # (link, target, keys held, the page claims the click, handed to the opener)
        cases = [
            ("https://example.com/a?q=1", "_blank", [], False, True),
            ("file:///etc/hostname", "_blank", [], False, False),
            ("https://example.com/alt", "_blank", ["alt"], False, False),
            ("https://example.com/claimed", "_blank", [], True, False),
            ("mailto:someone@example.com", "_blank", [], False, True),
            ("tel:+81-3-1234-5678", "_blank", [], False, True),
            ("http://example.com/same-tab", "", ["control"], False, True),
            ("http://example.com/shift", "", ["shift"], False, True),
            ("https://example.com/plain", "", [], False, False),
            ("kestrune://localhost/#x", "_blank", [], False, False),
        ]
        expected = []
        for number, (href, target, keys, prevented, handed) in enumerate(cases):
            with self.subTest(href=href, keys=keys):
                link = app.session.execute(ADD_LINK, f"link{number}", href, target, prevented)
                app.session.click_with_keys(link, keys)
                if handed:
                    expected.append(href)
                    wait_until(lambda: len(opened()) == len(expected), what=f"the opener to get {href}")
                    self.assertEqual(opened()[-1], href)
                # The page stays where it is, whatever the link.
                self.assertEqual(app.session.url().split("#")[0], "kestrune://localhost/")
        time.sleep(0.5)
        self.assertEqual(opened(), expected)

    def test_open_url_command_keeps_to_the_opener_scope(self):
        folders = self.make_folders()
        opened = folders.install_fake_browser()
        app = self.start_app(folders)
        app.wait_for_page()
        for url in ["file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "/relative", "HTTPS:no-slashes"]:
            with self.subTest(url=url):
                self.assertEqual(
                    app.invoke("plugin:opener|open_url", {"url": url}),
                    {"ok": False, "error": f"url not allowed by the opener's scope: {url}"},
                )
        self.assertEqual(app.invoke("plugin:opener|open_url", {"url": "HTTPS://Example.com/"}), {"ok": True, "value": None})
        wait_until(lambda: opened(), what="the opener")
        self.assertEqual(opened(), ["HTTPS://Example.com/"])
        self.assertEqual(app.invoke("plugin:opener|open_url", {})["ok"], False)
