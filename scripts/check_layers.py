#!/usr/bin/env python3
"""Fails when a source folder includes a header of a folder it may not use.

Each folder of src/ sits on a layer and may include only from the folders it builds on (directly or through
them). A new folder must be given its place in LAYERS before it can be built on. Prints every offending
`#include` as file:line and exits with status 1; exits 0 when every include points down.

Usage: check_layers.py [SRC_DIR]   (default: the src/ folder of this checkout; CTest runs it as
layers.includes_point_down)
"""

import pathlib
import re
import sys

# folder -> the folders it builds on directly. "." is the folder of main.cpp.
LAYERS = {
    "core": [],
    "documents": ["core"],
    "platform": ["core"],
    "settings": ["platform"],
    "tools": ["platform"],
    "custom_tools": ["platform"],
    "knowledge": ["settings", "documents"],
    "agent": ["tools", "knowledge", "custom_tools", "settings"],
    "app": ["agent"],
    "platform/gtk": ["platform"],
    ".": ["app", "platform/gtk"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

# The window toolkit and the web view stay behind the shell interface: only this folder includes their headers.
TOOLKIT_FOLDER = "platform/gtk"
TOOLKIT_INCLUDE = re.compile(r"^\s*#\s*include\s*<((?:gtk|gdk|glib|gio|gobject|webkit2|jsc|libsoup)[-/.][^>]*)>")


def allowed_folders():
    """Every folder each folder may include from: itself and the closure of what it builds on. Fails on a cycle."""
    closure = {}

    def visit(folder, path):
        if folder in path:
            sys.exit("check_layers: the layers form a cycle: " + " -> ".join(path + [folder]))
        if folder not in closure:
            reach = {folder}
            for below in LAYERS[folder]:
                reach |= visit(below, path + [folder])
            closure[folder] = reach
        return closure[folder]

    for folder in LAYERS:
        visit(folder, [])
    return closure


def folder_of(relative):
    """The layer a path under src/ belongs to: the longest folder of LAYERS that contains it."""
    parent = relative.parent.as_posix()
    candidates = [f for f in LAYERS if f == parent or (f != "." and parent.startswith(f + "/"))]
    if not candidates and parent == ".":
        return "."
    return max(candidates, key=len) if candidates else None


def main():
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    allowed = allowed_folders()
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h"):
            continue
        relative = path.relative_to(src)
        folder = folder_of(relative)
        if folder is None:
            problems.append(f"{relative}: folder '{relative.parent.as_posix()}' has no place in the layers")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            toolkit = TOOLKIT_INCLUDE.match(line)
            if toolkit and folder != TOOLKIT_FOLDER:
                problems.append(f"{relative}:{number}: only {TOOLKIT_FOLDER} may include <{toolkit.group(1)}>")
            match = INCLUDE.match(line)
            if not match:
                continue
            # A quoted include is looked up beside the including file first, then from src/.
            name = match.group(1)
            beside = relative.parent / name
            target = folder_of(beside if (src / beside).is_file() else pathlib.PurePosixPath(name))
            if target is None or target not in allowed[folder]:
                problems.append(f"{relative}:{number}: {folder} may not include \"{name}\"")
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_layers: {len(problems)} include(s) break the layering")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
