import { useId } from "react";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import type { Connection } from "../lib/document/schema";
import { voiceSuggestions } from "./voices";

interface VoiceIdInputProps {
  connection?: Connection;
  value: string;
  onChange: (value: string) => void;
  label?: string;
}

export function VoiceIdInput({ connection, value, onChange, label = "音色 ID" }: VoiceIdInputProps) {
  const listId = useId();
  const suggestions = voiceSuggestions(connection);
  return (
    <Label>
      {label}
      <Input
        value={value}
        placeholder="输入服务商支持的音色 ID"
        list={suggestions.length > 0 ? listId : undefined}
        onChange={(event) => onChange(event.target.value)}
      />
      {suggestions.length > 0 ? (
        <datalist id={listId}>
          {suggestions.map((id) => (
            <option key={id} value={id} />
          ))}
        </datalist>
      ) : null}
    </Label>
  );
}
