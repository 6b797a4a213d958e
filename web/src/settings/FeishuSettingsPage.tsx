// Stand-in for the Feishu settings page until it is built.
import type { FeishuSettingsProps } from "../app/hosting";

export function FeishuSettingsPage(_: FeishuSettingsProps) {
  return null;
}
