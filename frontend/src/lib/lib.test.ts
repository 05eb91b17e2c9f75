/// <reference types="vite/client" />
import { describe, expect, it } from "vitest";
import toolRouterHeader from "../../../src/agent/tool_router.hpp?raw";
import { chatModelNames, chooseModel } from "./models";
import {
  artifactPattern,
  extractArtifacts,
  hasArtifactOpening,
  isUsableArtifactTitle,
  removeArtifactElements,
  renameArtifactTags,
  replaceArtifactMarkers,
} from "./artifacts";
import { parseArgs, parseEnv, formatArgs, formatEnv, parseSchema, withMcpConfig, withName, newToolEditorState } from "./toolEditor";
import { toggledToolNames, toolIcon, TOOL_CATEGORIES } from "./settings";
import { newChatId, storedConversation, titleFromPrompt } from "./history";
import { isOpenableUrl } from "./links";
import { showsApprovalButtons } from "./trace";

describe("model choice", () => {
  it("offers chat models only, in the order received", () => {
    expect(chatModelNames(["nomic-embed-text:latest", "llama3:8b", "MXBAI-EMBED-large", "qwen2:7b"])).toEqual([
      "llama3:8b",
      "qwen2:7b",
    ]);
  });

  it.each([
    // installed, stored choice, chosen
    [["llama3:8b", "command-r:35b"], "llama3:8b", "llama3:8b"],
    [["llama3:8b", "command-r:35b", "command-r-plus"], "", "command-r:35b"],
    [["llama3:8b", "command-r:35b"], "gone:1b", "command-r:35b"],
    [["llama3:8b", "COMMAND-R:35b"], "", "llama3:8b"],
    [["llama3:8b", "qwen2:7b"], "Llama3:8b", "llama3:8b"],
    [["qwen2:7b", "llama3:8b"], "", "qwen2:7b"],
    [[], "llama3:8b", null],
  ])("%j with stored %j chooses %j", (names, stored, chosen) => {
    expect(chooseModel(names, stored)).toBe(chosen);
  });
});

describe("artifact elements", () => {
  const created = " created. You can check it in the right panel.";

  it("replaces each complete element by its marker and leaves an unclosed one as text", () => {
    const answer = 'Intro\n<artifact title="Report A">\n# A\n</artifact>\nmid <artifact title="B $1 $&">b</artifact>\n<artifact title="C">open';
    expect(replaceArtifactMarkers(answer, created)).toBe(
      `Intro\n\n\n> 📦 **Artifact: Report A** ${created}\n\nmid \n\n> 📦 **Artifact: B $1 $&** ${created}\n\n<artifact title="C">open`,
    );
    expect(hasArtifactOpening('text <artifact title="C">')).toBe(true);
    expect(hasArtifactOpening("<artifact title='C'>")).toBe(false);
    expect(hasArtifactOpening('<artifact title="C" kind="x">')).toBe(false);
  });

  it("lists the artifacts of assistant messages once per title and trimmed body", () => {
    const messages = [
      { role: "user", content: '<artifact title="U">u</artifact>' },
      { role: "assistant", content: '<artifact title="A">\n one \n</artifact><artifact title="A">two</artifact>' },
      { role: "assistant", content: '<artifact\ntitle="A">one</artifact><artifact title="a|b">c</artifact><artifact title="a">b|c</artifact>' },
    ];
    expect(extractArtifacts(messages)).toEqual([
      { id: "art-1-A", title: "A", content: "one", timestamp: "History", msgIdx: 1 },
      { id: "art-1-A", title: "A", content: "two", timestamp: "History", msgIdx: 1 },
      { id: "art-2-a|b", title: "a|b", content: "c", timestamp: "History", msgIdx: 2 },
    ]);
  });
});

describe("listing, renaming and removing artifacts of one answer", () => {
  // Each row is one answer (message 1, after a user message): what the panel lists, the answer after renaming the
  // artifact titled `act` to `to`, and the answer after deleting it.
  it.each([
    {
      name: "a repeated element (same title, same trimmed body) is listed once; both copies change",
      content: 'A:<artifact title="R">\n body \n</artifact>\nB:<artifact title="R">body</artifact>',
      act: "R",
      to: "S",
      listed: [["R", "body"]],
      renamed: 'A:<artifact title="S">\n body \n</artifact>\nB:<artifact title="S">body</artifact>',
      removed: "A:\nB:",
    },
    {
      name: "one title with two bodies gives two entries with one id; both change",
      content: '<artifact title="R">one</artifact>\n\n<artifact title="R">two</artifact>',
      act: "R",
      to: "S",
      listed: [
        ["R", "one"],
        ["R", "two"],
      ],
      renamed: '<artifact title="S">one</artifact>\n\n<artifact title="S">two</artifact>',
      removed: "\n\n",
    },
    {
      name: "regular-expression characters in the title match only themselves",
      content: '<artifact title="a.b (c)+[d]*?">1</artifact> <artifact title="axb (c)+[d]*?">2</artifact> <artifact title="a.b (c)+[d]">3</artifact>',
      act: "a.b (c)+[d]*?",
      to: "x",
      listed: [
        ["a.b (c)+[d]*?", "1"],
        ["axb (c)+[d]*?", "2"],
        ["a.b (c)+[d]", "3"],
      ],
      renamed: '<artifact title="x">1</artifact> <artifact title="axb (c)+[d]*?">2</artifact> <artifact title="a.b (c)+[d]">3</artifact>',
      removed: ' <artifact title="axb (c)+[d]*?">2</artifact> <artifact title="a.b (c)+[d]">3</artifact>',
    },
    {
      name: "replacement patterns in either title are plain text",
      content: 'x <artifact title="cost $& $1">y</artifact> z',
      act: "cost $& $1",
      to: "$& $1 $$ $`",
      listed: [["cost $& $1", "y"]],
      renamed: 'x <artifact title="$& $1 $$ $`">y</artifact> z',
      removed: "x  z",
    },
    {
      name: "white space of the tag stays; another letter case and an unclosed tag are not that artifact",
      content: '<artifact\n\ttitle="R">\nr\n</artifact><artifact title="r">lower</artifact><artifact title="R">open',
      act: "R",
      to: "New",
      listed: [
        ["R", "r"],
        ["r", "lower"],
      ],
      // The unclosed opening tag of the title is renamed as well, so the answer stays consistent.
      renamed: '<artifact\n\ttitle="New">\nr\n</artifact><artifact title="r">lower</artifact><artifact title="New">open',
      removed: '<artifact title="r">lower</artifact><artifact title="R">open',
    },
    {
      name: "title and body are joined with a bar into the repeat key",
      content: '<artifact title="a|b">c</artifact><artifact title="a">b|c</artifact>',
      act: "a",
      to: "d",
      listed: [["a|b", "c"]],
      renamed: '<artifact title="a|b">c</artifact><artifact title="d">b|c</artifact>',
      removed: '<artifact title="a|b">c</artifact>',
    },
  ])("$name", ({ content, act, to, listed, renamed, removed }) => {
    const messages = [
      { role: "user", content: "ask" },
      { role: "assistant", content },
    ];
    expect(extractArtifacts(messages)).toEqual(
      listed.map(([title, body]) => ({ id: `art-1-${title}`, title, content: body, timestamp: "History", msgIdx: 1 })),
    );
    expect(renameArtifactTags(content, act, to)).toBe(renamed);
    expect(removeArtifactElements(content, act)).toBe(removed);
    // A rename never hides an element from the pattern.
    expect([...renamed.matchAll(artifactPattern())].length).toBe([...content.matchAll(artifactPattern())].length);
  });

  it.each([
    ["New title", true],
    ["  padded  ", true],
    ["", false],
    [" \n\t\u3000", false],
    ['say "hi"', false],
  ])("a new title %j is usable: %s", (title, usable) => {
    expect(isUsableArtifactTitle(title)).toBe(usable);
  });
});

describe("tool editor boxes", () => {
  it.each([
    ["", []],
    ["-y", ["-y"]],
    ["-y  server", ["-y", "", "server"]],
    [" lead", ["", "lead"]],
    ["a b ", ["a", "b", ""]],
  ])("arguments %j read as %j and show as typed", (text, args) => {
    expect(parseArgs(text)).toEqual(args);
    expect(formatArgs(parseArgs(text))).toBe(text);
  });

  it.each([
    ["API_KEY=abc", { API_KEY: "abc" }],
    ["DATA_DIR=a=b", { DATA_DIR: "a=b" }],
    ["  KEY  =  spaced value  ", { KEY: "spaced value" }],
    ["ENDS_AT=\nNO_EQUALS\n=novalue\nOK=1", { OK: "1" }],
    ["A=1\nB=2\nA=3", { A: "3", B: "2" }],
    ["WIN=1\r\nNEXT=2", { WIN: "1", NEXT: "2" }],
    ["__proto__=x", { ["__proto__"]: "x" }],
    ["", {}],
  ])("environment %j reads as %j", (text, env) => {
    const parsed = parseEnv(text);
    expect(Object.entries(parsed)).toEqual(Object.entries(env));
    expect(Object.getPrototypeOf(parsed)).toBe(Object.prototype);
  });

  it("shows the environment one pair a line in the map's order", () => {
    expect(formatEnv({ B: "2", A: "x=y" })).toBe("B=2\nA=x=y");
    expect(formatEnv(undefined)).toBe("");
  });

  it("takes any JSON value as a schema and nothing that does not read", () => {
    expect(parseSchema('{"type":"object"}')).toEqual({ value: { type: "object" } });
    expect(parseSchema("[1]")).toEqual({ value: [1] });
    expect(parseSchema("null")).toEqual({ value: null });
    expect(parseSchema('{"type":')).toBeUndefined();
  });

  it("gives a definition without a server configuration one at its first edit, and names the script after the tool", () => {
    const def = { name: "t", description: "", tool_type: "script", input_schema: {}, script: "t.js" };
    expect(withMcpConfig(def, { command: "npx" }).mcp_config).toEqual({ command: "npx", args: [], env: {} });
    const state = withName({ def, script: "code" }, "weather_cli");
    expect(state.def).toMatchObject({ name: "weather_cli", script: "weather_cli.js", tool_type: "script" });
    expect(state.script).toBe("code");
    expect(newToolEditorState()).toEqual({
      def: {
        name: "",
        description: "",
        tool_type: "mcp",
        input_schema: { type: "object", properties: {}, required: [] },
        mcp_config: { command: "", args: [], env: {} },
      },
      script: "// Custom Tool Script\n",
    });
  });
});

describe("tool catalogue", () => {
  it("switches one name: off where it stood, on at the end, repeats counted once, unknown names kept", () => {
    expect(toggledToolNames(["a", "web_search", "b"], "web_search")).toEqual(["a", "b"]);
    expect(toggledToolNames(["a", "b"], "web_search")).toEqual(["a", "b", "web_search"]);
    expect(toggledToolNames(["x", "a", "x"], "a")).toEqual(["x"]);
    expect(toggledToolNames(["x", "a", "x"], "b")).toEqual(["x", "a", "b"]);
  });

  it("draws each entry with the icon its name calls for", () => {
    expect(Object.fromEntries(TOOL_CATEGORIES.map(({ name }) => [name, toolIcon(name)]))).toEqual({
      web_search: "globe",
      fetch_web_page: "globe",
      query_knowledge_base: "terminal",
      read_file: "folder",
      list_directory: "folder",
      get_date_time: "chip",
      get_system_info: "terminal",
      get_weather: "globe",
      read_clipboard: "clipboard",
      export_artifact_to_docx: "document-down",
      export_artifact_to_html: "documents",
      save_as_docx: "document-down",
      convert_markdown_to_html: "documents",
    });
  });
});

describe("tool switches", () => {
  // The back end keeps a switched-off tool from the model by this list; a tool missing from it would show a
  // switch that does nothing, one missing here could never be switched back on.
  it("are the back end's switchable tools, besides the two artifact exports the page runs itself", () => {
    const list = /SWITCHABLE_TOOLS\s*=\s*\{([^}]*)\}/.exec(toolRouterHeader);
    expect(list).not.toBeNull();
    const switchable = [...list![1].matchAll(/"(\w+)"/g)].map((m) => m[1]);
    const shown = TOOL_CATEGORIES.map(({ name }) => name).filter((name) => !name.startsWith("export_artifact_"));
    expect([...switchable].sort()).toEqual([...shown].sort());
  });
});

describe("stored conversation", () => {
  const messages = [{ role: "user", content: "x" }];

  it("gives a new conversation a fresh version-4 id and the first 20 code units of the typed text", () => {
    const stored = storedConversation(null, [], "  a question of twenty-five", messages);
    expect(stored.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(stored.id).not.toBe(newChatId());
    expect(stored.title).toBe("  a question of twen");
    expect(stored.updated_at).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    expect(stored.messages).toBe(messages);
  });

  it("keeps a stored conversation's id and title, and titles it anew when it is missing from the list", () => {
    const histories = [{ id: "c1", title: "First question", messages: [], updated_at: "" }];
    expect(storedConversation("c1", histories, "later message", messages)).toMatchObject({ id: "c1", title: "First question" });
    expect(storedConversation("c2", histories, "later message", messages)).toMatchObject({ id: "c2", title: "later message" });
    const untitled = [{ id: "c1", title: "", messages: [], updated_at: "" }];
    expect(storedConversation("c1", untitled, "again", messages).title).toBe("again");
  });

  it("never cuts a character made of two code units in half", () => {
    expect(titleFromPrompt("1234567890123456789😀tail")).toBe("1234567890123456789");
    expect(titleFromPrompt("123456789012345678😀tail")).toBe("123456789012345678😀");
  });
});

describe("links handed to the system's opener", () => {
  it.each([
    ["https://example.com/a?b=c", true],
    ["HTTP://example.com", true],
    ["mailto:someone@example.com", true],
    ["", false],
    ["file:///etc/passwd", false],
    ["relative/path", false],
    ["/etc/passwd", false],
    ["#anchor", false],
    ["javascript:alert(1)", false],
    ["xmpp:someone@example.com", false],
    ["irc://irc.example.com", false],
    ["https:example.com", false],
  ])("%j -> %s", (target, opened) => {
    expect(isOpenableUrl(target)).toBe(opened);
  });
});

describe("approval buttons", () => {
  const approval = { role: "approval_required", content: "Approve the plan?" };
  it.each([
    ["live approval card, no decision yet", approval, true, [approval], true],
    ["live, decision recorded", approval, true, [approval, { role: "user_action", content: "Approved" }], false],
    ["live, a decision anywhere in the trace", approval, true, [{ role: "user_action", content: "x" }, approval], false],
    ["recorded trace", approval, false, [approval], false],
    ["another kind", { role: "plan", content: "PLAN" }, true, [approval], false],
  ])("%s", (_name, step, live, trace, shown) => {
    expect(showsApprovalButtons(step, live, trace)).toBe(shown);
  });
});
