import { useState } from "react";
import { invoke } from "../bridge";
import { chatModelNames, chooseModel } from "../lib/models";

// The model server as the header shows it: whether it answers, its chat models and the one chosen.
export function useModelServer(rememberModel: (name: string) => void) {
  const [engineOnline, setEngineOnline] = useState(false);
  const [modelNames, setModelNames] = useState<string[]>([]);
  const [selectedModel, setSelectedModel] = useState("");

  async function checkEngine(): Promise<void> {
    setEngineOnline(await invoke<boolean>("check_ollama"));
  }

  // The chat models in the order the server lists them; the stored choice is kept when it is still there.
  async function loadModels(lastSelected: string): Promise<void> {
    const names = chatModelNames(await invoke<string[]>("get_ollama_models"));
    setModelNames(names);
    const choice = chooseModel(names, lastSelected);
    if (choice !== null) {
      setSelectedModel(choice);
    }
  }

  function selectModel(name: string): void {
    setSelectedModel(name);
    rememberModel(name);
  }

  return { engineOnline, modelNames, selectedModel, checkEngine, loadModels, selectModel };
}
