import { afterEach, describe, expect, it, vi } from "vitest";
import { createBridge, type SpeechEvent } from "../../src/lib/bridge/bridge";
import type { NativeChannel, NativePort } from "../../src/lib/bridge/native";
import { previewPort } from "../../src/lib/bridge/preview";
import { validDocument } from "./fixtures";

interface Call {
  command: string;
  args: any;
  settle: (ok: boolean, value?: unknown) => void;
}

// A native side whose answers the test gives by hand, one call at a time.
function fakePort() {
  const calls: Call[] = [];
  const channels: NativeChannel<SpeechEvent>[] = [];
  const port: NativePort = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        calls.push({ command, args, settle: (ok, value) => (ok ? resolve(value as never) : reject(value)) });
      });
    },
    createChannel<T>() {
      const channel = { onmessage: (_: T) => {} };
      channels.push(channel as never);
      return channel;
    },
  };
  const named = (command: string) => calls.filter((call) => call.command === command);
  return { port, calls, channels, named };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("save queue", () => {
  it("sends saves one after another, also after a failure", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const first = validDocument();
    const second = validDocument();
    second.projects[0].data.title = "second";
    const r1 = bridge.queueWorkspaceSave(first);
    const r2 = bridge.queueWorkspaceSave(second);
    await flush();
    expect(named("save_workspace")).toHaveLength(1);
    named("save_workspace")[0].settle(false, "磁盘已满");
    await expect(r1).rejects.toBe("磁盘已满");
    await flush();
    expect(named("save_workspace")).toHaveLength(2);
    expect(named("save_workspace")[1].args.workspace.projects[0].data.title).toBe("second");
    named("save_workspace")[1].settle(true, null);
    await expect(r2).resolves.toBeNull();
  });

  it("sends a normalised snapshot that later changes, even in place, cannot reach", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const doc = validDocument();
    doc.unknown = true;
    bridge.queueWorkspaceSave(doc);
    // The page's own objects stay its own: editable in place, and never part of what was sent.
    doc.projects[0].data.title = "changed later";
    doc.projects[0].data.slides[0].script = "typed later";
    doc.projects[0].data.slides.push({ title: "S2", script: "" });
    doc.projects[0].data.materialIds = ["m1"];
    doc.projects[0].data.materialIds.push("m2");
    await flush();
    const sent = named("save_workspace")[0].args.workspace;
    expect(sent.unknown).toBeUndefined();
    expect(sent.projects[0].data.title).toBe("T");
    expect(sent.projects[0].data.slides).toEqual([{ title: "S1", script: "hello" }]);
    expect(sent.projects[0].data.materialIds).toEqual([]);
    expect(sent.connections[0].protocol).toBe("audio-speech");
    expect(doc.connections[0].protocol).toBeUndefined();
  });

  it("validates every save afresh, also records seen before and changed in place", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const doc = validDocument();
    bridge.queueWorkspaceSave(doc);
    await flush();
    named("save_workspace")[0].settle(true, null);
    // A record edited in place after an earlier save is saved as it is now...
    doc.projects[0].data.title = "renamed in place";
    bridge.queueWorkspaceSave(doc);
    await flush();
    expect(named("save_workspace")[1].args.workspace.projects[0].data.title).toBe("renamed in place");
    named("save_workspace")[1].settle(true, null);
    // ...and refused when the edit broke it, even when its outer object is frozen.
    const frozen = Object.freeze({ ...doc.projects[0], data: { ...doc.projects[0].data, page: 7 } });
    await expect(bridge.queueWorkspaceSave({ ...doc, projects: [frozen] })).rejects.toThrow("当前页超出项目页数");
    doc.projects[0].data.page = 7;
    await expect(bridge.queueWorkspaceSave(doc)).rejects.toThrow("当前页超出项目页数");
    await flush();
    expect(named("save_workspace")).toHaveLength(2);
  });

  it("sends only the newest of the saves waiting behind one under way, and answers each truthfully", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const titled = (title: string) => {
      const doc = validDocument();
      doc.projects[0].data.title = title;
      return doc;
    };
    const r1 = bridge.queueWorkspaceSave(titled("1"));
    const r2 = bridge.queueWorkspaceSave(titled("2"));
    const r3 = bridge.queueWorkspaceSave(titled("3"));
    const waited = bridge.waitForSaves();
    await flush();
    expect(named("save_workspace")).toHaveLength(1);
    named("save_workspace")[0].settle(true, null);
    await expect(r1).resolves.toBeNull();
    await flush();
    expect(named("save_workspace").map((c) => c.args.workspace.projects[0].data.title)).toEqual(["1", "3"]);
    // The second change travels in the third save: its caller learns that save's outcome.
    named("save_workspace")[1].settle(false, "磁盘已满");
    await expect(r2).rejects.toBe("磁盘已满");
    await expect(r3).rejects.toBe("磁盘已满");
    await expect(waited).rejects.toBe("磁盘已满");
    const r4 = bridge.queueWorkspaceSave(titled("4"));
    await flush();
    expect(named("save_workspace")).toHaveLength(3);
    named("save_workspace")[2].settle(true, null);
    await expect(r4).resolves.toBeNull();
  });

  it("validates a waiting save when its turn comes: a broken document fails its callers, a later fix saves", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const broken = validDocument();
    broken.projects[0].data.page = 4;
    bridge.queueWorkspaceSave(validDocument());
    const waiting = bridge.queueWorkspaceSave(broken);
    named("save_workspace")[0].settle(true, null);
    await expect(waiting).rejects.toThrow("当前页超出项目页数");
    expect(named("save_workspace")).toHaveLength(1);

    bridge.queueWorkspaceSave(validDocument());
    const superseded = bridge.queueWorkspaceSave(broken);
    const fixed = validDocument();
    fixed.projects[0].data.title = "fixed";
    bridge.queueWorkspaceSave(fixed);
    named("save_workspace")[1].settle(true, null);
    await flush();
    expect(named("save_workspace")[2].args.workspace.projects[0].data.title).toBe("fixed");
    named("save_workspace")[2].settle(true, null);
    await expect(superseded).resolves.toBeNull();
  });

  it("keeps a waiting save that fails validation out of the waits for saves", async () => {
    for (const outcome of [
      { ok: true, value: null, waited: undefined },
      { ok: false, value: "磁盘已满", waited: "磁盘已满" },
    ]) {
      const { port, named } = fakePort();
      const bridge = createBridge(port);
      const broken = validDocument();
      broken.projects[0].data.page = 4;
      bridge.queueWorkspaceSave(validDocument()).catch(() => {});
      const refused = bridge.queueWorkspaceSave(broken);
      // Waits that began while the broken document waited, and one after it was refused,
      // learn the outcome of the last save that was sent, never the validation error.
      const during = bridge.waitForSaves().then(() => undefined, (failure) => failure);
      const reply = bridge.completeText({ id: "c1" }, []).then(
        (answer) => ({ answer }),
        (failure) => ({ failure }),
      );
      named("save_workspace")[0].settle(outcome.ok, outcome.value);
      await expect(refused).rejects.toThrow("当前页超出项目页数");
      const after = bridge.waitForSaves().then(() => undefined, (failure) => failure);
      expect(await during).toBe(outcome.waited);
      expect(await after).toBe(outcome.waited);
      await flush();
      if (outcome.ok) {
        expect(named("complete_text")).toHaveLength(1);
        named("complete_text")[0].settle(true, "OK");
        expect(await reply).toEqual({ answer: "OK" });
      } else {
        expect(await reply).toEqual({ failure: "磁盘已满" });
      }
      expect(named("save_workspace")).toHaveLength(1);
    }
  });

  it("hands the desktop transport the argument object as ready JSON text", async () => {
    const texts: string[] = [];
    const port: NativePort = {
      invoke: () => Promise.reject("not used for saves"),
      invokeJson: async (command, args) => {
        texts.push(`${command} ${[args].flat().join("")}`);
        return null as never;
      },
      createChannel: () => ({ onmessage: () => {} }),
    };
    const bridge = createBridge(port);
    await bridge.queueWorkspaceSave(validDocument());
    expect(texts).toHaveLength(1);
    expect(texts[0].startsWith('save_workspace {"workspace":{"projects":[')).toBe(true);
  });

  it("refuses an invalid document at once and keeps the queue as it was", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const bad = validDocument();
    bad.projects[0].data.page = 5;
    await expect(bridge.queueWorkspaceSave(bad)).rejects.toThrow("当前页超出项目页数");
    await bridge.waitForSaves();
    expect(named("save_workspace")).toHaveLength(0);
  });

  it("holds model calls until the save queued before them answers, and fails them with its text", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    bridge.queueWorkspaceSave(validDocument()).catch(() => {});
    const reply = bridge.completeText({ id: "c1" }, [{ role: "user", content: "hi" }]);
    await flush();
    expect(named("complete_text")).toHaveLength(0);
    named("save_workspace")[0].settle(false, "工作空间过大，请清理历史记录");
    await expect(reply).rejects.toBe("工作空间过大，请清理历史记录");
    expect(named("complete_text")).toHaveLength(0);
  });

  it("lets a model call through once a later save succeeded", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    bridge.queueWorkspaceSave(validDocument()).catch(() => {});
    bridge.queueWorkspaceSave(validDocument()).catch(() => {});
    await flush();
    named("save_workspace")[0].settle(false, "bad");
    await flush();
    named("save_workspace")[1].settle(true, null);
    const reply = bridge.completeText({ id: "c1" }, []);
    await flush();
    expect(named("complete_text")[0].args).toEqual({ connectionId: "c1", messages: [] });
    named("complete_text")[0].settle(true, "answer");
    await expect(reply).resolves.toBe("answer");
  });

  it("does not wait for a save queued after the wait began", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const waited = bridge.waitForSaves();
    bridge.queueWorkspaceSave(validDocument());
    // The save is still unanswered, yet the wait is over.
    await expect(waited).resolves.toBeUndefined();
    expect(named("save_workspace")).toHaveLength(1);
  });
});

describe("start-up load", () => {
  it("keeps the normalised answer, or null on a first run", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const loading = bridge.loadInitialWorkspace();
    const doc = validDocument();
    doc.legacy = 1;
    named("load_workspace")[0].settle(true, doc);
    await loading;
    expect((bridge.storedWorkspace() as any).legacy).toBeUndefined();
    const fresh = fakePort();
    const other = createBridge(fresh.port);
    const first = other.loadInitialWorkspace();
    fresh.named("load_workspace")[0].settle(true, null);
    await first;
    expect(other.storedWorkspace()).toBeNull();
  });

  it("fails on an invalid stored document", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const loading = bridge.loadInitialWorkspace();
    named("load_workspace")[0].settle(true, { projects: [] });
    await expect(loading).rejects.toBeDefined();
    expect(named("save_workspace")).toHaveLength(0);
  });
});

describe("speech jobs", () => {
  async function started() {
    const fake = fakePort();
    const bridge = createBridge(fake.port);
    const messages: SpeechEvent[] = [];
    const errors: unknown[] = [];
    const stop = bridge.startSpeechJob("tts", "text", "voice", (m) => messages.push(m), (e) => errors.push(e));
    await flush();
    return { ...fake, bridge, stop, messages, errors };
  }

  it("sends the job's arguments and passes messages until stopped", async () => {
    const job = await started();
    const [call] = job.named("start_speech");
    expect(call.args).toMatchObject({ connectionId: "tts", text: "text", voice: "voice" });
    expect(call.args.requestId).toMatch(/^[0-9a-f-]{36}$/);
    expect(call.args.events).toBe(job.channels[0]);
    call.settle(true, null);
    await flush();
    job.channels[0].onmessage({ kind: "audio", data: "AA==" });
    job.stop();
    job.channels[0].onmessage({ kind: "done", firstChunkMs: 3 });
    expect(job.messages).toEqual([{ kind: "audio", data: "AA==" }]);
    expect(job.named("cancel_speech").map((c) => c.args)).toEqual([{ requestId: call.args.requestId }]);
    job.stop();
    expect(job.named("cancel_speech")).toHaveLength(1);
  });

  it("never starts a job stopped before the save queue drained", async () => {
    const fake = fakePort();
    const bridge = createBridge(fake.port);
    bridge.queueWorkspaceSave(validDocument());
    const stop = bridge.startSpeechJob("tts", "t", "v", () => {}, () => {});
    stop();
    await flush();
    fake.named("save_workspace")[0].settle(true, null);
    await flush();
    expect(fake.named("start_speech")).toHaveLength(0);
    expect(fake.named("cancel_speech")).toHaveLength(0);
  });

  it("cancels once after a start that was under way when stopped", async () => {
    const job = await started();
    job.stop();
    job.stop();
    expect(job.named("cancel_speech")).toHaveLength(0);
    job.named("start_speech")[0].settle(true, null);
    await flush();
    expect(job.named("cancel_speech")).toHaveLength(1);
  });

  it("reports a refused start unless stopped", async () => {
    const job = await started();
    job.named("start_speech")[0].settle(false, "语音任务过多");
    await flush();
    expect(job.errors).toEqual(["语音任务过多"]);
    const quiet = await started();
    quiet.stop();
    quiet.named("start_speech")[0].settle(false, "语音任务过多");
    await flush();
    expect(quiet.errors).toEqual([]);
    expect(quiet.named("cancel_speech")).toHaveLength(0);
  });

  it("ignores a failing cancel", async () => {
    const job = await started();
    job.named("start_speech")[0].settle(true, null);
    await flush();
    job.stop();
    job.named("cancel_speech")[0].settle(false, "gone");
    await flush();
    expect(job.errors).toEqual([]);
  });
});

describe("files", () => {
  class FakeReader {
    result: string | null = null;
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    error: unknown = null;
    readAsDataURL(blob: Blob & { failRead?: boolean }) {
      if (blob.failRead) {
        this.error = new Error("unreadable");
        setTimeout(() => this.onerror?.());
        return;
      }
      blob.arrayBuffer().then((buffer) => {
        this.result = `data:${blob.type || "application/octet-stream"};base64,${Buffer.from(buffer).toString("base64")}`;
        this.onload?.();
      });
    }
  }
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [0, "a.mp3", false, ""],
    [12 * 1024 * 1024 + 1, "a.mp3", false, ""],
    [12 * 1024 * 1024, "talk.M4A", true, "m4a"],
    [3, "noext", true, "noext"],
    [3, "a.b.WAV", true, "wav"],
  ])("an audio file of %d bytes named %s", async (size, name, sent, format) => {
    vi.stubGlobal("FileReader", FakeReader);
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const reply = bridge.transcribeAudioFile("asr", new File([new Uint8Array(size)], name));
    if (!sent) {
      await expect(reply).rejects.toBe("请选择 12 MB 以内的音频文件");
      return;
    }
    await vi.waitFor(() => expect(named("transcribe_audio")).toHaveLength(1));
    const { args } = named("transcribe_audio")[0];
    expect(args.format).toBe(format);
    expect(args.connectionId).toBe("asr");
    expect(Buffer.from(args.audio, "base64").length).toBe(size);
    named("transcribe_audio")[0].settle(true, "文本");
    await expect(reply).resolves.toBe("文本");
  });

  it("reports an unreadable audio file and sends nothing", async () => {
    vi.stubGlobal("FileReader", FakeReader);
    const { port, calls } = fakePort();
    const bridge = createBridge(port);
    const file = Object.assign(new File(["abc"], "a.wav"), { failRead: true });
    await expect(bridge.transcribeAudioFile("asr", file)).rejects.toBe("无法读取音频文件");
    expect(calls).toHaveLength(0);
  });

  it.each([
    ["a file", () => new Blob([new Uint8Array([1, 2, 255])])],
    ["bytes already read", () => new Uint8Array([1, 2, 255])],
  ])("sends the PDF bytes of %s and passes the refusal on", async (_name, given) => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const saving = bridge.savePdfAsset("asset-1", given());
    await vi.waitFor(() => expect(named("save_pdf")).toHaveLength(1));
    expect(named("save_pdf")[0].args).toEqual({ id: "asset-1", bytes: new Uint8Array([1, 2, 255]) });
    named("save_pdf")[0].settle(false, "PDF 文件格式无效");
    await expect(saving).rejects.toBe("PDF 文件格式无效");
  });

  it("stages a PDF part by part where the port can, and gathers the parts where it cannot", async () => {
    const staged = { add: vi.fn(), abandon: vi.fn(async () => {}) };
    const parts: [number, Uint8Array][] = [
      [3, new Uint8Array([4, 5])],
      [0, new Uint8Array([1, 2, 3])],
    ];
    for (const withStaging of [true, false]) {
      const { port, named } = fakePort();
      if (withStaging) port.stageBytes = () => staged;
      const store = createBridge(port).stagePdfAsset("asset-2", new Blob([new Uint8Array(5)]));
      for (const [offset, bytes] of parts) store.add(offset, bytes);
      const saving = store.save();
      await vi.waitFor(() => expect(named("save_pdf")).toHaveLength(1));
      expect(named("save_pdf")[0].args).toEqual({ id: "asset-2", bytes: withStaging ? staged : new Uint8Array([1, 2, 3, 4, 5]) });
      named("save_pdf")[0].settle(false, "PDF 无效或超过 100 MB");
      await expect(saving).rejects.toBe("PDF 无效或超过 100 MB");
      await store.abandon();
    }
    expect(staged.add.mock.calls).toEqual(parts);
    expect(staged.abandon).toHaveBeenCalledTimes(1);
  });

  it("has the port copy a PDF file itself where it can, storing the copy only on save and letting it go on abandon", async () => {
    const copied = { abandon: vi.fn(async () => {}), checked: vi.fn(async () => {}) };
    const { port, named } = fakePort();
    port.stageBytes = () => ({ add: vi.fn(), abandon: vi.fn(async () => {}) });
    const file = new Blob([new Uint8Array([37, 80, 68, 70, 45])]);
    port.stageFile = vi.fn(() => copied);
    const store = createBridge(port).stagePdfAsset("asset-3", file);
    // The copy is under way before a single part is read, but nothing is stored yet.
    expect(port.stageFile).toHaveBeenCalledWith(file);
    await expect(store.checked).resolves.toBeUndefined();
    store.add(0, new Uint8Array([37]));
    await Promise.resolve();
    expect(named("save_pdf")).toHaveLength(0);
    const saving = store.save();
    expect(named("save_pdf")).toHaveLength(1);
    expect(named("save_pdf")[0].args).toEqual({ id: "asset-3", bytes: copied });
    named("save_pdf")[0].settle(false, "PDF 文件格式无效");
    await expect(saving).rejects.toBe("PDF 文件格式无效");
    expect(copied.abandon).not.toHaveBeenCalled();

    // A file the caller could not read is let go of and never named to the store.
    const { port: refusing, named: refusingNamed } = fakePort();
    // The native side's refusal of the copy is the caller's to hear before it reads the file.
    const dropped = { abandon: vi.fn(async () => {}), checked: vi.fn(() => Promise.reject("无法读取该 PDF，请检查文件或密码保护")) };
    refusing.stageFile = vi.fn(() => dropped);
    const refused = createBridge(refusing).stagePdfAsset("asset-5", file);
    await expect(refused.checked).rejects.toBe("无法读取该 PDF，请检查文件或密码保护");
    await refused.abandon();
    expect(dropped.abandon).toHaveBeenCalledTimes(1);
    expect(refusingNamed("save_pdf")).toHaveLength(0);

    // An empty file is no file to copy: it goes the way of the parts.
    const { port: other, named: otherNamed } = fakePort();
    other.stageFile = vi.fn(() => copied);
    const empty = createBridge(other).stagePdfAsset("asset-4", new Blob([]));
    expect(other.stageFile).not.toHaveBeenCalled();
    void empty.save().catch(() => {});
    await vi.waitFor(() => expect(otherNamed("save_pdf")).toHaveLength(1));
    expect(otherNamed("save_pdf")[0].args).toEqual({ id: "asset-4", bytes: new Uint8Array(0) });
  });

  it("wraps loaded PDF bytes as a PDF blob", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const loading = bridge.loadPdfAsset("asset-1");
    named("load_pdf")[0].settle(true, new Uint8Array([37, 80, 68, 70]).buffer);
    const blob = await loading;
    expect(blob.type).toBe("application/pdf");
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([37, 80, 68, 70]));
  });

  it("opens the audience window only after the push succeeded", async () => {
    const { port, named } = fakePort();
    const bridge = createBridge(port);
    const payload = { title: "T", slide: { title: "S", script: "" }, page: 0, pdfAssetId: "" };
    const opening = bridge.openPresentation(payload);
    named("update_presentation")[0].settle(false, "too big");
    await expect(opening).rejects.toBe("too big");
    expect(named("open_presentation")).toHaveLength(0);
  });
});

describe("plain browser preview", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("stores the document locally and refuses everything that needs a credential", async () => {
    const store = new Map<string, string>();
    vi.stubGlobal("localStorage", {
      getItem: (key: string) => store.get(key) ?? null,
      setItem: (key: string, value: string) => store.set(key, value),
    });
    const bridge = createBridge(previewPort());
    await bridge.loadInitialWorkspace();
    expect(bridge.storedWorkspace()).toBeNull();
    await bridge.queueWorkspaceSave(validDocument());
    expect(JSON.parse(store.get("zemta-library-v2")!).connections[0].protocol).toBe("audio-speech");
    const refusal = "真实凭据仅在桌面应用内配置";
    await expect(bridge.saveCredential("c1", "key")).rejects.toBe(refusal);
    await expect(bridge.hasCredential("c1")).rejects.toBe(refusal);
    await expect(bridge.completeText({ id: "c1" }, [])).rejects.toBe(refusal);
    await expect(bridge.testFeishuCredentials("cli")).rejects.toBe(refusal);
    const again = createBridge(previewPort());
    await again.loadInitialWorkspace();
    expect(again.storedWorkspace()!.projects[0].id).toBe("p1");
  });
});
