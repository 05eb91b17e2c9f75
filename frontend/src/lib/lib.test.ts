import { describe, expect, it } from "vitest";
import { chatModelNames, chooseModel } from "./models";
import { extractArtifacts, hasArtifactOpening, replaceArtifactMarkers } from "./artifacts";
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
