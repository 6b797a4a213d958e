// The rules of the Feishu settings page: the working configuration and when its two actions run.
import { trimText } from "../lib/text";
import type { FeishuConfig } from "../lib/document/schema";

export const defaultFeishuConfig: FeishuConfig = { appId: "", transport: "long-connection", demoCredential: false };

export const feishuCredential = "feishu";

// The console's app list; the permission page itself comes with each check's answer.
export const feishuConsoleUrl = "https://open.feishu.cn/app";

export function workingConfig(stored: FeishuConfig | undefined): FeishuConfig {
  return { ...defaultFeishuConfig, ...stored };
}

export interface ActionState {
  appId: string;
  secretStored: boolean;
  typedSecret: string;
  busy: boolean;
}

// A typed secret has to be saved before it can be checked.
export function canCheck({ appId, secretStored, typedSecret, busy }: ActionState): boolean {
  return !busy && trimText(appId) !== "" && secretStored && typedSecret === "";
}

export function canSave({ appId, secretStored, typedSecret, busy }: ActionState): boolean {
  return !busy && trimText(appId) !== "" && (secretStored || typedSecret !== "");
}

export function configToStore(working: FeishuConfig): FeishuConfig {
  return { ...working, appId: trimText(working.appId), demoCredential: false };
}
