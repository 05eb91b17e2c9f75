#!/usr/bin/env python3
"""A long conversation in the real window: how long opening it takes, and what typing costs beside it, against a
short conversation.

    dbus-run-session -- bench/long_chat_window.py [--binary build/release/kestrune] [--runs 3] [--timeout 600]

Stores three conversations in a throw-away home: a long one, a pasted text of about 1 MB (real prose: the licence
texts and copyright files of this Debian system, in their many paragraphs) followed by twenty answers of about 10 KB
(each with a numbered list, links, a 40-row table and a code block) and the questions between them; a second long
one, the same but with the pasted text as one Markdown paragraph of about 1 MB in lines joined by single line feeds,
as copied text usually is (the same prose with its blank lines left out, each line trimmed, a line that would
start a list, heading, quote, rule, table or fence joined to the one before, and without the characters Markdown
reads as inline markup, which copied prose rarely holds and which change how the parser's lists grow); and a short
one, one question and one answer. It starts the app on a display of its own (Xvfb) with the window tests' harness
(tests/e2e) and, for each conversation, `runs` times:

- opens it from the sidebar and times it until every message is on screen and drawn;
- two seconds later (the opening's garbage collected), types 20 characters into the chat input through the X
  server's keyboard (xdotool) and times it until the input shows them and the page has drawn them;
- in the tool editor of the settings (a script tool), types 60 characters into the description box and 60 into
  the script box the same way.

It ends with what the page's Markdown renderer alone (react-markdown with remark-gfm, bench/markdown_alone.mjs)
needs in Node for each long conversation's texts, outside the window. The figures are reported, never judged; a step that does not end within `--timeout` seconds is reported as such.
"""

import argparse
import glob
import json
import os
import re
import statistics
import subprocess
import tempfile
import time

from window_bench import DEFAULT_BINARY, HERE, harness, window_run

# Resolves after two frames have been drawn, so what was timed is on screen.
AFTER_PAINT = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
"""

# What is typed: 20 characters into the chat input, 60 into each box of the tool editor.
CHAT_KEYS = "abcdefghij klmnopqrs"
DESCRIPTION_KEYS = "Reads the weather forecast for a city and returns it as JSON."[:60]
SCRIPT_KEYS = "const city = JSON.parse(process.argv[2]).city; print(city); "

SETTLE_SECONDS = 2

LONG_ID = "00000001-0000-4000-8000-000000000001"
SHORT_ID = "00000002-0000-4000-8000-000000000002"
PARAGRAPH_ID = "00000003-0000-4000-8000-000000000003"

# A line that would open a block of its own (and so end a paragraph): a list item, heading, block quote, rule or
# setext underline, table row, fence or HTML block.
BLOCK_START = re.compile(r"[-+*#>=_|<~`]|\d{1,9}[.)]")
# Inline markup: address and HTML brackets, emphasis, code, links, entities, escapes, strike-through, cells.
INLINE_MARKUP = re.compile(r"[<>*_`\[\]&\\~|#]")


def pasted_text(size):
    """About `size` bytes of real prose: this system's licence texts and package copyright files, whole."""
    parts, length = [], 0
    files = sorted(glob.glob("/usr/share/common-licenses/*")) + sorted(glob.glob("/usr/share/doc/*/copyright"))
    for path in files:
        if length >= size:
            break
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError):
            continue
        parts.append(text)
        length += len(text.encode())
    return "\n\n".join(parts)


def one_paragraph(size):
    """About `size` bytes of the same prose as one Markdown paragraph of lines joined by single line feeds."""
    lines, length = [], 0
    for line in pasted_text(size * 2).splitlines():
        line = INLINE_MARKUP.sub("", line).strip()
        if not line:
            continue
        if lines and BLOCK_START.match(line):
            lines[-1] += " " + line
        else:
            if length >= size:
                break
            lines.append(line)
        length += len(line.encode()) + 1
    return "\n".join(lines)


def answer(n):
    """An answer of about 10 KB as a model writes one: headings, paragraphs with links, a numbered list, a 40-row
    table and a code block."""
    lines = [f"## Finding {n}: what the sources say", ""]
    for p in range(6):
        lines.append(
            f"Source [{p + 1}](https://example.org/reports/{n}/{p}) reports that the measured values of series {n} "
            f"rose by {p + 3}.{n % 10} per cent over the period, while [the second survey](https://example.com/s/{p}) "
            "found the same trend with a wider spread; **both** agree on the direction, *not* on the size."
        )
        lines.append("")
    lines += [f"{i}. Step {i} of the method: compare the figures of region {i} with the baseline." for i in range(1, 13)]
    lines += ["", "| Region | 2023 | 2024 | Change | Source |", "|---|---:|---:|---:|---|"]
    for r in range(40):
        lines.append(f"| Region {r} | {1000 + r * 7} | {1010 + r * 9} | {(r % 7) - 3:+d} % | [{r}](https://example.org/t/{r}) |")
    lines += ["", "```python", "def change(before, after):", '    """Relative change in per cent."""']
    lines += [f"    step_{i} = (after - before) / before * 100  # region {i}" for i in range(12)]
    lines += ["    return step_0", "```", ""]
    return "\n".join(lines)


def long_conversation(pasted):
    messages = [{"role": "user", "content": pasted}]
    for n in range(20):
        messages.append({"role": "assistant", "content": answer(n)})
        if n < 19:
            messages.append({"role": "user", "content": f"What does finding {n + 1} mean for region {n}?"})
    return messages


def write_histories(folder):
    """The conversations as (title, label, messages), in the order they are measured."""
    os.makedirs(folder, exist_ok=True)
    short_messages = [{"role": "user", "content": "How do kestrels hunt?"}, {"role": "assistant", "content": answer(0)[:600]}]
    conversations = (
        (SHORT_ID, "Short conversation", "short", short_messages, "2026-01-01T10:00:00.000Z"),
        (LONG_ID, "Long conversation", "long", long_conversation(pasted_text(1_000_000)), "2026-01-02T10:00:00.000Z"),
        (PARAGRAPH_ID, "Long conversation, one paragraph", "long paragraph",
         long_conversation(one_paragraph(1_000_000)), "2026-01-03T10:00:00.000Z"),
    )
    for id_, title, _, messages, stamp in conversations:
        record = {"id": id_, "title": title, "messages": messages, "updated_at": stamp}
        with open(os.path.join(folder, id_ + ".json"), "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False, indent=2)
    return [(title, label, messages) for _, title, label, messages, _ in conversations]


def markdown_alone_ms(messages):
    """What the page's Markdown renderer alone needs for these messages, in Node (bench/markdown_alone.mjs)."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8") as f:
        json.dump([m["content"] for m in messages], f, ensure_ascii=False)
        f.flush()
        out = subprocess.run(["node", os.path.join(HERE, "markdown_alone.mjs"), f.name], capture_output=True,
                             text=True, check=True)
    return float(out.stdout.strip())


def timed(session, action, done_script, *args, timeout):
    """Seconds from the start of the action until the page says it is done and has drawn it."""
    start = time.monotonic()
    action()
    session.wait_for(done_script, *args, timeout=timeout, interval=0.01)
    session.execute_async(AFTER_PAINT, timeout=timeout)
    return time.monotonic() - start


def open_conversation(app, title, count, timeout):
    session = app.session
    # Away first (New Chat), so the opening draws the conversation anew.
    session.execute("[...document.querySelectorAll('button')].find((b) => b.innerText.trim() === 'New Chat').click()")
    session.wait_for("return document.querySelectorAll('[data-testid=message]').length === 0", timeout=timeout)
    row = session.wait_for(
        "return [...document.querySelectorAll('[data-testid=chat-row] button')]"
        ".find((b) => b.innerText.trim() === arguments[0]) || null",
        title,
        timeout=timeout,
    )
    return timed(
        session,
        row.click,
        "return document.querySelectorAll('[data-testid=message]').length === arguments[0]",
        count,
        timeout=timeout,
    )


def type_into(app, css, characters, timeout):
    """Types through the X server's keyboard into the element, as a user does; timed until the element shows every
    character and the page has drawn it."""
    session = app.session
    session.wait_for("return document.querySelector(arguments[0])", css, timeout=timeout)
    session.execute(
        "const e = document.querySelector(arguments[0]); e.focus(); e.setSelectionRange(e.value.length, e.value.length)",
        css,
    )
    harness.focus_window(app.x_window())
    before = session.execute("return document.querySelector(arguments[0]).value", css)
    return timed(
        session,
        lambda: harness.keyboard("type", "--delay", "1", characters),
        "return document.querySelector(arguments[0]).value === arguments[1]",
        css,
        before + characters,
        timeout=timeout,
    )


def clear_input(app, css):
    # Through the page's own change handler, as a user deleting the text would.
    app.session.execute(
        """const e = document.querySelector(arguments[0]);
        const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(e), 'value').set;
        set.call(e, ''); e.dispatchEvent(new Event('input', { bubbles: true }));""",
        css,
    )


def open_tool_editor(app, timeout):
    session = app.session
    click_text = (
        "const b = [...document.querySelectorAll('button')].find((e) => e.innerText.trim() === arguments[0]);"
        " if (b) b.click(); return !!b"
    )
    session.wait_for(click_text, "Settings & Profile", timeout=timeout)
    session.wait_for(click_text, "Extensions / MCP", timeout=timeout)
    session.wait_for(click_text, "Add Extension", timeout=timeout)
    session.wait_for(click_text, "Inline Script", timeout=timeout)
    session.wait_for("return document.querySelector('#tool-code')", timeout=timeout)


def close_dialogs(app):
    app.session.execute(
        "document.querySelector('[data-testid=close-tool-editor]')?.click();"
        " [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === 'Close')?.click()"
    )


def report(name, figures):
    if figures:
        print(f"  {name:<42} median {statistics.median(figures) * 1e3:9.0f} ms   min {min(figures) * 1e3:9.0f} ms"
              f"   max {max(figures) * 1e3:9.0f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)

    with window_run() as run:
        folders = run.folders
        conversations = write_histories(os.path.join(folders.app_data_dir, "histories"))
        for title, _, messages in conversations:
            size = sum(len(m["content"].encode()) for m in messages)
            print(f"{title}: {len(messages)} messages, {size / 1e6:.3f} MB of text")
        print(args.binary)
        app = run.start_app(args.binary)
        app.wait_for_page(timeout=args.timeout)
        app.session.set_script_timeout(args.timeout)
        results = {}
        try:
            for title, label, messages in conversations:
                for _ in range(args.runs):
                    results.setdefault(f"open {label}", []).append(
                        open_conversation(app, title, len(messages), args.timeout))
                    # Typing is timed once the opening's own aftermath (its garbage being collected) is over.
                    time.sleep(SETTLE_SECONDS)
                    clear_input(app, "textarea")
                    results.setdefault(f"20 keys, {label}", []).append(
                        type_into(app, "textarea", CHAT_KEYS, args.timeout))
                    clear_input(app, "textarea")
                    open_tool_editor(app, args.timeout)
                    results.setdefault(f"60 keys description box, {label}", []).append(
                        type_into(app, "#tool-description", DESCRIPTION_KEYS, args.timeout))
                    results.setdefault(f"60 keys script box, {label}", []).append(
                        type_into(app, "#tool-code", SCRIPT_KEYS, args.timeout))
                    close_dialogs(app)
        except TimeoutError as error:
            print(f"  stopped: {error}")
        for name, figures in results.items():
            report(name, figures)
        short_keys = results.get("20 keys, short")
        for _, label, messages in conversations[1:]:
            long_keys = results.get(f"20 keys, {label}")
            if short_keys and long_keys:
                print(f"  20 keys, {label} against short: "
                      f"{statistics.median(long_keys) / statistics.median(short_keys):.2f}x  (goal: <= 1.5x)")
            if results.get(f"open {label}"):
                print(f"  open {label}: {statistics.median(results[f'open {label}']):.2f} s  (goal: <= 3 s)")
        for title, _, messages in conversations[1:]:
            print(f"  the Markdown renderer alone for the texts of \"{title}\", in Node: "
                  f"{markdown_alone_ms(messages) / 1e3:.2f} s")


if __name__ == "__main__":
    main()
