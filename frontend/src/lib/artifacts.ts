import type { Artifact, UiMessage } from "../types";

// An artifact element as the agent writes it into an answer: the opening tag with a double-quoted title, the
// body (as little as possible), the closing tag. Case-sensitive; \s is any Unicode white space.
const ARTIFACT_SOURCE = '<artifact\\s+title="([^"]+)">([\\s\\S]*?)</artifact>';
const ARTIFACT_OPEN_SOURCE = '<artifact\\s+title="[^"]+">';

// A global expression keeps its search position between calls, so every user gets a fresh one.
export function artifactPattern(): RegExp {
  return new RegExp(ARTIFACT_SOURCE, "g");
}

export const ARTIFACT_OPEN_PATTERN = new RegExp(ARTIFACT_OPEN_SOURCE);

export function hasArtifactOpening(text: string): boolean {
  return ARTIFACT_OPEN_PATTERN.test(text);
}

// The chat shows a short quoted marker in place of each artifact; the body is shown by the artifacts panel.
export function replaceArtifactMarkers(text: string, createdText: string): string {
  return text.replace(artifactPattern(), (_whole, title: string) => `\n\n> 📦 **Artifact: ${title}** ${createdText}\n`);
}

// The artifacts of a conversation, derived from its assistant messages; an element repeated with the same title
// and body (after trimming) is listed once, at its first place.
export function extractArtifacts(messages: UiMessage[]): Artifact[] {
  const list: Artifact[] = [];
  const seen = new Set<string>();
  messages.forEach((message, msgIdx) => {
    if (message.role !== "assistant") {
      return;
    }
    for (const match of message.content.matchAll(artifactPattern())) {
      const title = match[1];
      const content = match[2].trim();
      const key = `${title}|${content}`;
      if (seen.has(key)) {
        continue;
      }
      seen.add(key);
      list.push({ id: `art-${msgIdx}-${title}`, title, content, timestamp: "History", msgIdx });
    }
  });
  return list;
}

function escapeForPattern(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/-]/g, "\\$&");
}

// A new title is refused when it is blank, or when it holds a double quote: the quote would end the title early
// and the element would no longer be recognised as an artifact.
export function isUsableArtifactTitle(title: string): boolean {
  return title.trim() !== "" && !title.includes('"');
}

// Rewrites the title of every opening tag of `oldTitle` (letter case counts), whatever its body; the white space
// of the tag and everything else stay as written. The new title is inserted as plain text (a replacer function,
// so "$&" or "$1" in it mean nothing).
export function renameArtifactTags(content: string, oldTitle: string, newTitle: string): string {
  const opening = new RegExp(`(<artifact\\s+title=")${escapeForPattern(oldTitle)}"`, "g");
  return content.replace(opening, (_whole, head: string) => `${head}${newTitle}"`);
}

// Removes every whole element of `title`, from its opening tag to the next closing tag; the line breaks around a
// removed element stay.
export function removeArtifactElements(content: string, title: string): string {
  const element = new RegExp(`<artifact\\s+title="${escapeForPattern(title)}">[\\s\\S]*?</artifact>`, "g");
  return content.replace(element, () => "");
}
