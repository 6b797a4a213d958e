// The workspace's model-service connections, their keys, tests and default uses.
import { Layers, Mic, Plus, Trash2, Volume2 } from "lucide-react";
import { memo, startTransition, useEffect, useRef, useState } from "react";
import type { ModelServicesProps } from "../app/hosting";
import { badgeVariants } from "../components/ui/badge";
import { Button, buttonVariants } from "../components/ui/button";
import { Card } from "../components/ui/card";
import { Modal } from "../components/ui/dialog";
import { Label } from "../components/ui/label";
import { NativeSelect, NativeSelectOption } from "../components/ui/native-select";
import { ToastNotice } from "../components/ui/toast";
import { cn } from "../lib/utils";
import { completeText, hasCredential, saveCredential } from "../lib/bridge/bridge";
import { failureText, VoicePreview } from "../speech";
import { trimText } from "../lib/text";
import type { Bindings, Connection } from "../lib/document/schema";
import { ConnectionEditor } from "./ConnectionEditor";
import {
  afterDelete,
  bindingOptions,
  bindingUses,
  llmTestMessages,
  llmTestPassed,
  newConnection,
  noTestEntry,
  previewText,
  protocolLabel,
  savedConnections,
  testRoute,
} from "./connections";
import { TranscriptionTest } from "./TranscriptionTest";

const messageLifetimeMs = 3000;

// Cards that can show in the window when the page opens: up to three columns of cards about
// 200 px tall with their gap, below about 250 px of header.
const firstScreenCards = () => 3 * Math.max(1, Math.ceil((window.innerHeight - 250) / 200));

// How many cards to draw: on opening, only the first screen, so the page is drawn at once; the
// rest follow in a transition after that frame has been shown (or soon, when no frame comes
// because the window is hidden), and input is answered while they render.
function useDrawnCards(total: number): number {
  const [all, setAll] = useState(false);
  useEffect(() => {
    const reveal = () => startTransition(() => setAll(true));
    let timer = window.setTimeout(reveal, 250);
    const frame = window.requestAnimationFrame(() => {
      window.clearTimeout(timer);
      timer = window.setTimeout(reveal, 0);
    });
    return () => {
      window.cancelAnimationFrame(frame);
      window.clearTimeout(timer);
    };
  }, []);
  return all ? total : Math.min(total, firstScreenCards());
}

function TypeIcon({ type }: { type: string }) {
  if (type === "LLM") return <Layers size={20} />;
  if (type === "ASR") return <Mic size={20} />;
  return <Volume2 size={20} />;
}

// Plain elements with the component set's classes: a grid of many cards renders without each
// control working out its utility classes again.
const ConnectionCard = memo(function ConnectionCard({
  connection,
  onEdit,
  onTest,
  onDelete,
}: {
  connection: Connection;
  onEdit: (connection: Connection) => void;
  onTest: (connection: Connection) => void;
  onDelete: (connection: Connection) => void;
}) {
  const label = protocolLabel(connection);
  return (
    <div data-slot="card" className={cardClass}>
      <div className="connection-head">
        <span className="tinted-icon">
          <TypeIcon type={connection.type} />
        </span>
        <div className="connection-identity">
          <h3>{connection.name}</h3>
          {label ? <small>{label}</small> : null}
        </div>
        <span data-slot="badge" className={badgeClass}>
          {connection.type}
        </span>
      </div>
      <p className="model-value">
        模型 {connection.model ? <code>{connection.model}</code> : "尚未填写模型"}
      </p>
      <div className="connection-actions">
        <button type="button" data-slot="button" className={editClass} onClick={() => onEdit(connection)}>
          编辑配置
        </button>
        <button type="button" data-slot="button" className={testClass} onClick={() => onTest(connection)}>
          {connection.type === "TTS" ? "测试并试听" : "测试连接"}
        </button>
        <button
          type="button"
          data-slot="button"
          className={deleteClass}
          aria-label={`删除${connection.name}`}
          onClick={() => onDelete(connection)}
        >
          <Trash2 size={16} />
        </button>
      </div>
    </div>
  );
});

const cardClass = "card connection-card";
const badgeClass = cn(badgeVariants({ variant: "secondary" }), "status-chip lavender");
const editClass = cn(buttonVariants({ variant: "ghost" }), "text-btn");
const testClass = cn(buttonVariants({ variant: "outline" }), "secondary connection-test");
const deleteClass = cn(buttonVariants({ variant: "ghost" }), "icon-btn");

export function ModelServicesPage({ connections, bindings, onChange }: ModelServicesProps) {
  const [underTest, setUnderTest] = useState<Connection | null>(null);
  const [dialog, setDialog] = useState<"connection" | null>(null);
  const [copy, setCopy] = useState<Connection | null>(null);
  const [typedKey, setTypedKey] = useState("");
  const [keyStored, setKeyStored] = useState(false);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState("");
  const drawn = useDrawnCards(connections.length);

  // Callbacks of the memoised cards read the latest props through these.
  const latest = useRef({ connections, bindings, onChange });
  latest.current = { connections, bindings, onChange };

  useEffect(() => {
    if (!message) return;
    const timer = window.setTimeout(() => setMessage(""), messageLifetimeMs);
    return () => window.clearTimeout(timer);
  }, [message]);

  // A stored key is only ever known as a flag; an answer for an editor that has since changed
  // (another connection, or closed) is dropped.
  const copyId = copy?.id;
  useEffect(() => {
    setTypedKey("");
    setKeyStored(false);
    if (copyId === undefined || dialog !== "connection") return;
    let current = true;
    hasCredential(copyId).then(
      (stored) => current && setKeyStored(stored === true),
      () => current && setMessage("无法读取凭据状态"),
    );
    return () => {
      current = false;
    };
  }, [copyId, dialog]);

  // Which opening of the editor is current: closing it or opening another ends the one before,
  // and a key save that answers later acts on nothing (the closed editor's copy is discarded).
  const editorOpening = useRef(0);

  const actions = useRef({
    edit: (connection: Connection) => {
      editorOpening.current += 1;
      setCopy({ ...connection });
      setDialog("connection");
      setSaving(false);
    },
    test: (connection: Connection) => {
      const route = testRoute(connection);
      if (route === "dialog") setUnderTest(connection);
      else if (route === "none") setMessage(noTestEntry);
      else
        completeText(connection, llmTestMessages).then(
          () => setMessage(llmTestPassed),
          (failure) => setMessage(failureText(failure)),
        );
    },
    remove: (connection: Connection) => {
      const { connections, bindings, onChange } = latest.current;
      const outcome = afterDelete(connections, bindings, connection.id);
      if ("refused" in outcome) setMessage(outcome.refused);
      else onChange({ connections: outcome.connections });
    },
  }).current;

  const closeEditor = () => {
    editorOpening.current += 1;
    setDialog(null);
    setCopy(null);
    setSaving(false);
  };

  const save = async () => {
    if (!copy) return;
    const opening = editorOpening.current;
    const current = () => editorOpening.current === opening;
    setSaving(true);
    try {
      const key = trimText(typedKey);
      if (key) {
        try {
          await saveCredential(copy.id, key);
        } catch (failure) {
          if (current()) setMessage(failureText(failure));
          return;
        }
        if (!current()) return;
      }
      latest.current.onChange({ connections: savedConnections(latest.current.connections, copy) });
      setTypedKey("");
      closeEditor();
      setMessage("连接已保存");
    } finally {
      if (current()) setSaving(false);
    }
  };

  const bind = (key: keyof Bindings, id: string) => onChange({ bindings: { ...bindings, [key]: id } });

  return (
    <div className="model-services">
      <div className="section-top">
        <div>
          <h2>服务连接</h2>
          <p>各项能力独立配置，可使用不同厂商与模型。</p>
        </div>
        <Button className="primary" onClick={() => actions.edit(newConnection())}>
          <Plus size={16} />
          添加连接
        </Button>
      </div>
      <div className="connection-grid">
        {(drawn < connections.length ? connections.slice(0, drawn) : connections).map((connection) => (
          <ConnectionCard
            key={connection.id}
            connection={connection}
            onEdit={actions.edit}
            onTest={actions.test}
            onDelete={actions.remove}
          />
        ))}
      </div>
      <Card className="card bindings">
        <h3>全局默认用途</h3>
        <p>为讲稿、问答、识别和合成选择默认连接，所有项目共用。</p>
        <div className="binding-grid">
          {bindingUses.map((use) => (
            <Label key={use.key}>
              {use.label}
              <NativeSelect
                aria-label={use.label}
                value={bindings[use.key]}
                onChange={(event) => bind(use.key, event.target.value)}>
                {bindingOptions(connections, use.capability).map((option) => (
                  <NativeSelectOption key={option.value} value={option.value}>
                    {option.label}
                  </NativeSelectOption>
                ))}
              </NativeSelect>
            </Label>
          ))}
        </div>
      </Card>
      <ToastNotice message={message} />
      {underTest ? (
        <Modal
          open
          onOpenChange={(open) => !open && setUnderTest(null)}
          title={underTest.type === "TTS" ? "测试语音合成" : "测试录音转写"}
        >
          {underTest.type === "TTS" ? (
            <VoicePreview connection={underTest} text={previewText} />
          ) : (
            <TranscriptionTest connection={underTest} />
          )}
          <Button variant="outline" className="secondary full" onClick={() => setUnderTest(null)}>
            关闭
          </Button>
        </Modal>
      ) : null}
      {dialog === "connection" && copy ? (
        <ConnectionEditor
          connection={copy}
          typedKey={typedKey}
          keyStored={keyStored}
          saving={saving}
          onChange={setCopy}
          onKey={setTypedKey}
          onSave={save}
          onClose={closeEditor}
        />
      ) : null}
    </div>
  );
}
