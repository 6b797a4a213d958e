// The speaker's Feishu app: its App ID in the document, its secret in the credential store, and
// the check of the permission that receiving group messages needs.
import { CircleCheck, ExternalLink, Link2, RefreshCw, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { FeishuSettingsProps } from "../app/hosting";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Card } from "../components/ui/card";
import { Modal } from "../components/ui/dialog";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { hasCredential, saveCredential, testFeishuCredentials, type FeishuPermissionCheck } from "../lib/bridge/bridge";
import { failureText } from "../speech";
import { shell } from "../lib/bridge/native";
import { trimText } from "../lib/text";
import { canCheck, canSave, configToStore, feishuConsoleUrl, feishuCredential, workingConfig } from "./feishu";

const missingMessage = "飞书应用权限不齐全";

export function FeishuSettingsPage({ feishu, onSave }: FeishuSettingsProps) {
  const [working, setWorking] = useState(() => workingConfig(feishu));
  const [typedSecret, setTypedSecret] = useState("");
  const [secretStored, setSecretStored] = useState(false);
  const [message, setMessage] = useState("");
  const [result, setResult] = useState<FeishuPermissionCheck | null>(null);
  const [openFailed, setOpenFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [checking, setChecking] = useState(false);

  // Counts the secrets this page has saved: an answer to the opening question that comes after
  // one of them tells only how things stood before it, and is dropped.
  const secretSaves = useRef(0);

  useEffect(() => {
    const asked = secretSaves.current;
    let current = true;
    const fresh = () => current && secretSaves.current === asked;
    hasCredential(feishuCredential).then(
      (stored) => fresh() && setSecretStored(stored === true),
      () => fresh() && setMessage("读取凭据状态失败"),
    );
    return () => {
      current = false;
    };
  }, []);

  const state = { appId: working.appId, secretStored, typedSecret, busy: saving || checking };

  const check = async () => {
    setChecking(true);
    setMessage("");
    setResult(null);
    setOpenFailed(false);
    try {
      const answer = await testFeishuCredentials(trimText(working.appId));
      if (answer.missingScopes.length > 0) {
        setResult(answer);
        setMessage(missingMessage);
      } else {
        setMessage("凭据有效，群消息所需权限已生效。");
      }
    } catch (failure) {
      setMessage(failureText(failure));
    } finally {
      setChecking(false);
    }
  };

  const save = async () => {
    setSaving(true);
    setMessage("");
    try {
      const secret = trimText(typedSecret);
      const storedBefore = secretStored;
      if (secret) {
        try {
          await saveCredential(feishuCredential, secret);
        } catch (failure) {
          setMessage(failureText(failure));
          return;
        }
        secretSaves.current += 1;
        setSecretStored(true);
        setTypedSecret("");
      }
      onSave(configToStore(working));
      setSaved(true);
      if (storedBefore || secret) await check();
    } finally {
      setSaving(false);
    }
  };

  const openPermissions = async () => {
    if (!result) return;
    try {
      await shell.openUrl(result.authorizationUrl);
    } catch {
      setOpenFailed(true);
    }
  };

  return (
    <>
      <Card className="card feishu-config">
        <div className="card-heading">
          <h3>
            <Link2 size={18} />
            飞书应用
          </h3>
          {feishu?.appId ? (
            <Badge variant="secondary" className="status-chip lavender">
              已保存配置
            </Badge>
          ) : (
            <Badge variant="secondary" className="status-chip">
              待配置
            </Badge>
          )}
        </div>
        <div className="feishu-layout">
          <div className="feishu-form">
            <Label>
              App ID
              <Input
                value={working.appId}
                placeholder="例如：cli_demo_zemta"
                onChange={(event) => {
                  setWorking({ ...working, appId: event.target.value });
                  setSaved(false);
                }}
              />
            </Label>
            <Label>
              App Secret
              <Input
                type="password"
                autoComplete="off"
                value={typedSecret}
                placeholder={secretStored ? "已保存 · 留空保持不变" : "填写 App Secret"}
                onChange={(event) => setTypedSecret(event.target.value)}
              />
            </Label>
            <div className="feishu-actions">
              <Button variant="outline" className="secondary" disabled={!canCheck(state)} onClick={check}>
                <RefreshCw size={15} className={checking ? "spin" : undefined} />
                {checking ? "检查中…" : "检查权限"}
              </Button>
              <Button className="primary" disabled={!canSave(state)} onClick={save}>
                <CircleCheck size={15} />
                保存并检查
              </Button>
            </div>
            {saved ? (
              <p className="config-feedback" role="status">
                配置已保存。
              </p>
            ) : null}
            {message ? (
              <p className="config-feedback" role="status">
                {message}
              </p>
            ) : null}
          </div>
          <div className="feishu-guide">
            <h4>在飞书开放平台准备应用</h4>
            <ol>
              <li>创建企业自建应用，记录 App ID 和 App Secret。</li>
              <li>按实际需要启用机器人，配置接收群消息所需的权限和事件。</li>
              <li>由管理员发布应用，确认可用范围，再将机器人加入关联群。</li>
            </ol>
            <a href={feishuConsoleUrl} target="_blank" rel="noreferrer">
              打开飞书开发者后台 <ExternalLink size={13} />
            </a>
            <p>会议声音和屏幕共享需在会议应用中单独设置。</p>
          </div>
        </div>
      </Card>
      {result ? (
        <Modal open onOpenChange={(open) => !open && setResult(null)} title={missingMessage}>
          <Button variant="ghost" className="modal-close icon-btn" aria-label="关闭" onClick={() => setResult(null)}>
            <X size={19} />
          </Button>
          <h2>{missingMessage}</h2>
          <p>请在「权限管理」开通接收群聊中 @ 机器人消息的权限。</p>
          <p className="notice">{result.missingScopes.join("、")}</p>
          <p>发布应用版本并完成管理员审批后，返回这里重新检查。</p>
          {openFailed ? (
            <p role="alert" className="action-error">
              无法打开浏览器，请复制下方链接。
            </p>
          ) : null}
          <Button className="primary full" onClick={openPermissions}>
            前往权限管理 <ExternalLink size={15} />
          </Button>
          {openFailed ? <p className="copy-url">{result.authorizationUrl}</p> : null}
          <Button variant="outline" className="secondary full" onClick={check}>
            重新检查
          </Button>
        </Modal>
      ) : null}
    </>
  );
}
export { FeishuSettingsPage as SettingsPage };
