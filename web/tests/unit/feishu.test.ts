import { describe, expect, it } from "vitest";
import { canCheck, canSave, configToStore, workingConfig } from "../../src/settings/feishu";

describe("Feishu page actions", () => {
  const base = { appId: "cli_a", secretStored: true, typedSecret: "", busy: false };
  it.each([
    ["stored secret", {}, true, true],
    ["no secret at all", { secretStored: false }, false, false],
    ["a typed secret not yet saved", { secretStored: false, typedSecret: "s" }, false, true],
    ["a typed secret over a stored one", { typedSecret: "s" }, false, true],
    ["a blank App ID", { appId: " \u3000" }, false, false],
    ["a running check or save", { busy: true }, false, false],
  ])("%s", (_name, patch, check, save) => {
    const state = { ...base, ...patch };
    expect([canCheck(state), canSave(state)]).toEqual([check, save]);
  });

  it("starts from the defaults under the stored record and stores the App ID trimmed", () => {
    expect(workingConfig(undefined)).toEqual({ appId: "", transport: "long-connection", demoCredential: false });
    const working = workingConfig({ appId: " cli_b ", transport: "other", demoCredential: true });
    expect(configToStore(working)).toEqual({ appId: "cli_b", transport: "other", demoCredential: false });
  });
});
