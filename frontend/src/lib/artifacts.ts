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
