// The editor dialog of one working copy: fields follow its type and protocol.
import { X } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Button } from "../components/ui/button";
import { Modal } from "../components/ui/dialog";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { NativeSelect, NativeSelectOption } from "../components/ui/native-select";
import type { Connection } from "../lib/document/schema";
import { VoiceIdInput } from "../speech";
import { canSave, connectionTypes, editorFields, withNumber, withProtocol, withType, type Choice } from "./connections";

interface ConnectionEditorProps {
  connection: Connection;
  typedKey: string;
  keyStored: boolean;
  saving: boolean;
  onChange: (connection: Connection) => void;
  onKey: (key: string) => void;
  onSave: () => void;
  onClose: () => void;
}

function Select({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: string | undefined;
  options: Choice[];
  onChange: (value: string) => void;
}) {
  return (
    <Label>
      {label}
      <NativeSelect aria-label={label} value={value ?? ""} onChange={(event) => onChange(event.target.value)}>
        {options.map((option) => (
          <NativeSelectOption key={option.value} value={option.value}>
            {option.label}
          </NativeSelectOption>
        ))}
      </NativeSelect>
    </Label>
  );
}

function TextField({
  label,
  value,
  placeholder,
  onChange,
}: {
  label: string;
  value: string | undefined;
  placeholder?: string;
  onChange: (value: string) => void;
}) {
  return (
    <Label>
      {label}
      <Input value={value ?? ""} placeholder={placeholder} onChange={(event) => onChange(event.target.value)} />
    </Label>
  );
}

// Keeps the text as typed (a fraction stays visible); the connection gets the number it reads as.
function NumberField({
  label,
  hint,
  value,
  onChange,
}: {
  label: string;
  hint: string;
  value: number | undefined;
  onChange: (text: string) => void;
}) {
  const [text, setText] = useState(value === undefined ? "" : String(value));
  return (
    <Label>
      {label}
      <Input
        type="number"
        placeholder={hint}
        value={text}
        onChange={(event) => {
          setText(event.target.value);
          onChange(event.target.value);
        }}
      />
    </Label>
  );
}

const Pair = ({ children }: { children: ReactNode }) => <div className="form-grid">{children}</div>;

export function ConnectionEditor(props: ConnectionEditorProps) {
  const { connection, onChange } = props;
  const fields = editorFields(connection);
  const set = (patch: Partial<Connection>) => onChange({ ...connection, ...patch });
  return (
    <Modal open onOpenChange={(open) => !open && props.onClose()} title="配置服务连接">
      <Button variant="ghost" className="modal-close icon-btn" aria-label="关闭" onClick={props.onClose}>
        <X size={19} />
      </Button>
      <span className="eyebrow">MODEL CONNECTION</span>
      <h2>配置服务连接</h2>
      <TextField label="连接名称" value={connection.name} onChange={(name) => set({ name })} />
      <Pair>
        <Select
          label="能力类型"
          value={connection.type}
          options={connectionTypes.map((type) => ({ value: type, label: type }))}
          onChange={(type) => onChange(withType(connection, type))}
        />
        <Select
          label="接口协议"
          value={fields.protocol}
          options={fields.protocols}
          onChange={(protocol) => onChange(withProtocol(connection, protocol))}
        />
      </Pair>
      <p className="muted">服务需支持 POST {fields.path}。填写 API 基础地址，保留网关路径和版本前缀。</p>
      <TextField label="服务商（可选）" value={connection.vendor} onChange={(vendor) => set({ vendor })} />
      <TextField label="服务地址" value={connection.url} placeholder="https://…" onChange={(url) => set({ url })} />
      <TextField
        label="模型名称"
        value={connection.model}
        placeholder="手动填写模型 ID"
        onChange={(model) => set({ model })}
      />
      {fields.voice ? (
        <VoiceIdInput
          label="默认音色 ID"
          connection={connection}
          value={connection.voice ?? ""}
          onChange={(voice) => set({ voice })}
        />
      ) : null}
      {fields.audioFormat ? (
        <Select
          label="请求音频格式"
          value={fields.audioFormat.value}
          options={fields.audioFormat.options}
          onChange={(audioFormat) => set({ audioFormat })}
        />
      ) : null}
      {fields.voiceEncoding ? (
        <Select
          label="音色参数"
          value={fields.voiceEncoding.value}
          options={[
            { value: "string", label: "音色 ID 字符串" },
            { value: "object", label: "自定义音色 ID 对象" },
          ]}
          onChange={(value) => set({ voiceEncoding: value as Connection["voiceEncoding"] })}
        />
      ) : null}
      {fields.streamEncoding ? (
        <>
          <Select
            label="SSE 分片编码"
            value={fields.streamEncoding.value}
            options={[
              { value: "wav", label: "含 WAV 文件头" },
              { value: "pcm16", label: "裸 PCM16（小端）" },
            ]}
            onChange={(value) => set({ streamEncoding: value as Connection["streamEncoding"] })}
          />
          {fields.streamEncoding.rawPcm ? (
            <Pair>
              <NumberField
                label="采样率（Hz）"
                hint="8000 – 192000"
                value={connection.sampleRate}
                onChange={(text) => onChange(withNumber(connection, "sampleRate", text))}
              />
              <NumberField
                label="声道数"
                hint="1 – 8"
                value={connection.channels}
                onChange={(text) => onChange(withNumber(connection, "channels", text))}
              />
            </Pair>
          ) : null}
          <p className="muted">服务需返回 SSE 音频增量。有些接口请求 WAV 但分片是裸 PCM16，请按实际返回选择编码。</p>
        </>
      ) : null}
      {fields.asrInput ? (
        <Pair>
          <Select
            label="输入音频编码"
            value={fields.asrInput.encoding}
            options={[
              { value: "base64", label: "Base64" },
              { value: "data-url", label: "Data URL" },
            ]}
            onChange={(value) => set({ inputAudioEncoding: value as Connection["inputAudioEncoding"] })}
          />
          <Select
            label="转写响应"
            value={fields.asrInput.stream ? "sse" : "json"}
            options={[
              { value: "sse", label: "SSE 文本增量" },
              { value: "json", label: "JSON 完整文本" },
            ]}
            onChange={(value) => set({ asrStream: value === "sse" })}
          />
        </Pair>
      ) : null}
      {fields.asrNote ? <p className="muted">提交整段录音后转写。SSE 只影响文本响应方式。</p> : null}
      <Label>
        API Key
        <Input
          type="password"
          autoComplete="off"
          value={props.typedKey}
          placeholder={props.keyStored ? "已保存 · 留空保持不变" : "填写 API Key"}
          onChange={(event) => props.onKey(event.target.value)}
        />
      </Label>
      <Button className="primary full" disabled={!canSave(connection, props.saving)} onClick={props.onSave}>
        保存连接
      </Button>
    </Modal>
  );
}
