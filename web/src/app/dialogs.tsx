import { ArrowRight, X } from "lucide-react";
import { useRef } from "react";
import { Button } from "../components/ui/button";
import { Modal } from "../components/ui/dialog";
import { Input, Textarea } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { trimText } from "../lib/text";
import type { Material } from "../lib/document/schema";

export function NameDialog({
  mode,
  name,
  onName,
  onClose,
  onSubmit,
}: {
  mode: "new" | "rename";
  name: string;
  onName: (name: string) => void;
  onClose: () => void;
  onSubmit: () => void;
}) {
  const isNew = mode === "new";
  const field = useRef<HTMLInputElement>(null);
  const blank = trimText(name) === "";
  return (
    <Modal
      open
      onOpenChange={(open) => !open && onClose()}
      title={isNew ? "新建演讲" : "重命名项目"}
      initialFocus={field}
    >
      <Button variant="ghost" className="modal-close icon-btn" aria-label="关闭" onClick={onClose}>
        <X size={19} />
      </Button>
      <span className="eyebrow">A NEW STORY TO TELL</span>
      <h2>{isNew ? "下一次，分享什么？" : "重命名演讲项目"}</h2>
      <Label>
        演讲名称
        <Input
          ref={field}
          placeholder="给你的分享起个名字"
          value={name}
          onChange={(event) => onName(event.target.value)}
          onKeyDown={(event) => {
            // The Enter that ends an input method's composition belongs to the composition
            // (WebKit reports it with key code 229 once the composition has already ended).
            if (event.key !== "Enter" || event.nativeEvent.isComposing || event.keyCode === 229) return;
            event.preventDefault();
            if (!blank) onSubmit();
          }}
        />
      </Label>
      <p>{isNew ? "创建后可导入 PDF、准备讲稿和绑定本次会议。" : "历史演讲记录保留当时的名称。"}</p>
      <Button className="primary full" disabled={blank} onClick={onSubmit}>
        {isNew ? "创建演讲项目" : "保存名称"}
        <ArrowRight size={15} />
      </Button>
    </Modal>
  );
}

export function MaterialEditor({
  material,
  onChange,
  onClose,
  onSave,
}: {
  material: Material;
  onChange: (material: Material) => void;
  onClose: () => void;
  onSave: () => void;
}) {
  return (
    <Modal open onOpenChange={(open) => !open && onClose()} title="编辑全局资料" className="material-dialog">
      <Button variant="ghost" className="modal-close icon-btn" aria-label="关闭" onClick={onClose}>
        <X size={19} />
      </Button>
      <h2>全局资料</h2>
      <Label>
        资料标题
        <Input value={material.title} onChange={(event) => onChange({ ...material, title: event.target.value })} />
      </Label>
      <Label>
        正文
        <Textarea
          className="material-editor"
          value={material.content}
          onChange={(event) => onChange({ ...material, content: event.target.value })}
        />
      </Label>
      <p>更新会作用于引用项目，历史回放保持原有快照。</p>
      <Button className="primary full" disabled={trimText(material.title) === ""} onClick={onSave}>
        保存资料
      </Button>
    </Modal>
  );
}
