import { ChevronDownIcon } from "@heroicons/react/24/outline";

interface Props {
  modelNames: string[];
  selectedModel: string;
  onChange: (name: string) => void;
}

// The chat model for the next send, as the model server names them. The web view would draw a list with its own
// appearance as a light system box (also an empty one while no model is listed), so the list draws nothing of
// its own and a chevron marks it as a list.
export default function ModelPicker({ modelNames, selectedModel, onChange }: Props) {
  return (
    <div className="relative flex items-center">
      <select
        data-testid="model-picker"
        value={selectedModel}
        onChange={(event) => onChange(event.target.value)}
        className="cursor-pointer appearance-none border-none bg-transparent pr-5 text-sm font-semibold text-gray-200 outline-none"
      >
        {modelNames.map((name) => (
          <option key={name} value={name} className="bg-[#111114]">
            {name}
          </option>
        ))}
      </select>
      <ChevronDownIcon className="pointer-events-none absolute right-0 h-3.5 w-3.5 text-gray-400" />
    </div>
  );
}
