// The project settings dialog's body: title, audience, length and style, each saved as typed; a
// blank title is shown in the field but never saved, and the dialog cannot be finished with it.
import { Check } from "lucide-react";
import { useState } from "react";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { NativeSelect, NativeSelectOption } from "../components/ui/native-select";
import { minutesFromField, titleEdit, type ProjectPatch, type WorkingCopy } from "./project";

const tones = ["自然、专业", "深入、严谨", "轻松、易懂"];

export function ProjectSettings({
  copy,
  onChange,
  onDone,
}: {
  copy: WorkingCopy;
  onChange: (patch: ProjectPatch) => void;
  onDone: () => void;
}) {
  const [title, setTitle] = useState(copy.title);
  const editTitle = (typed: string) => {
    setTitle(typed);
    const patch = titleEdit(typed);
    if (patch) onChange(patch);
  };
  return (
    <>
      <span className="eyebrow">PRESENTATION SETTINGS</span>
      <h2>这次，讲给谁听？</h2>
      <p className="muted">让内容、节奏和表达更贴近你的观众。</p>
      <Label>
        演讲名称
        <Input value={title} onChange={(event) => editTitle(event.target.value)} />
      </Label>
      <Label>
        目标受众
        <Input value={copy.audience} onChange={(event) => onChange({ audience: event.target.value })} />
      </Label>
      <div className="form-grid">
        <Label>
          预计时长（分钟）
          <Input
            type="number"
            min={1}
            max={180}
            value={copy.minutes}
            onChange={(event) => onChange({ minutes: minutesFromField(event.target.value) })}
          />
        </Label>
        <Label>
          表达风格
          <NativeSelect value={copy.tone} onChange={(event) => onChange({ tone: event.target.value })}>
            {tones.map((tone) => (
              <NativeSelectOption key={tone} value={tone}>
                {tone}
              </NativeSelectOption>
            ))}
          </NativeSelect>
        </Label>
      </div>
      <Button className="primary full" disabled={titleEdit(title) === null} onClick={onDone}>
        <Check size={15} />
        完成设置
      </Button>
    </>
  );
}
