// Embedding models serve the knowledge base only; the picker offers the chat models.
export function chatModelNames(names: string[]): string[] {
  return names.filter((name) => !name.toLowerCase().includes("embed"));
}

// The model chosen when the list arrives: the stored choice when it is still installed, else the first
// "command-r" model, else the first model; null when there is nothing to choose from.
export function chooseModel(names: string[], lastSelected: string): string | null {
  if (names.length === 0) {
    return null;
  }
  if (lastSelected !== "" && names.includes(lastSelected)) {
    return lastSelected;
  }
  return names.find((name) => name.includes("command-r")) ?? names[0];
}
