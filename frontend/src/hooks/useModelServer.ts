import { useRef, useState } from "react";
import { invoke } from "../bridge";
import { chatModelNames, chooseModel } from "../lib/models";
import { createSequence } from "../lib/order";

// The model server as the header shows it: whether it answers, its chat models and the one chosen.
export function useModelServer(rememberModel: (name: string) => void) {
  const [engineOnline, setEngineOnline] = useState(false);
  const [modelNames, setModelNames] = useState<string[]>([]);
  const [selectedModel, setSelectedModel] = useState("");
  // The check waits for the server up to its time limit, so an older check can answer after a newer one.
  const checks = useRef(createSequence());
  // The user's choices in the picker.
  const picks = useRef(createSequence());

  async function checkEngine(): Promise<void> {
    const newest = checks.current.begin();
    const online = await invoke<boolean>("check_ollama");
    if (newest()) {
      setEngineOnline(online);
    }
  }

  // Holds while the user has chosen no model since it was made.
  function noPickSince(): () => boolean {
    return picks.current.since();
  }

  // The chat models in the order the server lists them; the stored choice is kept when it is still there. A model
  // the user picked since `noPick` was made stays chosen.
  async function loadModels(lastSelected: string, noPick: () => boolean = () => true): Promise<void> {
    const names = chatModelNames(await invoke<string[]>("get_ollama_models"));
    setModelNames(names);
    const choice = chooseModel(names, lastSelected);
    if (choice !== null && noPick()) {
      setSelectedModel(choice);
    }
  }

  function selectModel(name: string): void {
    picks.current.begin();
    setSelectedModel(name);
    rememberModel(name);
  }

  return { engineOnline, modelNames, selectedModel, checkEngine, noPickSince, loadModels, selectModel };
}
