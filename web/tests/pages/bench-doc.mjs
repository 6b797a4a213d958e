// A large workspace document for the speed figures.
export function bigDocument() {
  const line = "这是一段用于测量的讲稿文字，包含足够的长度来模拟真实的演讲内容。".repeat(4);
  const slides = (n) => Array.from({ length: n }, (_, i) => ({ title: `第 ${i + 1} 页`, script: line }));
  const at = "2026-11-06T02:00:00.000Z";
  const projects = Array.from({ length: 50 }, (_, p) => ({
    id: `project-${p}`,
    updatedAt: at,
    archived: false,
    data: {
      title: `项目 ${p}`, audience: "研发团队", minutes: 20, tone: "自然", page: 0, notes: line,
      pdfAssetId: "", pdfName: "", meetingUrl: "", groupId: "", materialIds: ["m0"], projectMaterials: [],
      slides: slides(20),
    },
  }));
  const sessions = Array.from({ length: 500 }, (_, s) => ({
    id: `session-${s}`, projectId: `project-${s % 50}`, title: `场次 ${s}`, startedAt: at, duration: 900,
    demo: false, mode: "本机主讲", notes: line, slides: slides(20),
    events: Array.from({ length: 40 }, (_, e) => ({ id: `e${e}`, at: e * 20, kind: e % 5 ? "page" : "question", page: e % 20, text: line, title: `事件 ${e}` })),
  }));
  return {
    projects, sessions,
    materials: [{ id: "m0", title: "资料", content: line, updatedAt: at }],
    connections: [{ id: "tts", name: "声音", type: "TTS", vendor: "v", url: "", model: "m" }],
    bindings: { script: "", qa: "", asr: "", tts: "tts" },
  };
}

