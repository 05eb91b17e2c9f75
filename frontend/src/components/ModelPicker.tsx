interface Props {
  modelNames: string[];
  selectedModel: string;
  onChange: (name: string) => void;
}

// The chat model for the next send, as the model server names them.
export default function ModelPicker({ modelNames, selectedModel, onChange }: Props) {
  return (
    <select
      data-testid="model-picker"
      value={selectedModel}
      onChange={(event) => onChange(event.target.value)}
      className="cursor-pointer border-none bg-transparent text-sm font-semibold text-gray-200 outline-none"
    >
      {modelNames.map((name) => (
        <option key={name} value={name} className="bg-[#111114]">
          {name}
        </option>
      ))}
    </select>
  );
}
