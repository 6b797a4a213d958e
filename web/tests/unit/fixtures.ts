// A small valid document, built fresh for every test so cases can change it freely.
export function validDocument(): any {
  return {
    projects: [
      {
        id: "p1",
        updatedAt: "2026-11-06T02:00:00.000Z",
        archived: false,
        data: {
          title: "T",
          audience: "A",
          minutes: 10,
          tone: "calm",
          slides: [{ title: "S1", script: "hello" }],
          page: 0,
          notes: "",
        },
      },
    ],
    sessions: [
      {
        id: "s1",
        projectId: "p1",
        title: "T",
        startedAt: "2026-11-06T02:00:00.000Z",
        duration: 3,
        events: [{ id: "e1", at: 0, kind: "page", page: 0, text: "", title: "x" }],
        slides: [{ title: "S1", script: "" }],
        demo: false,
        mode: "本机主讲",
      },
    ],
    materials: [{ id: "m1", title: "M", content: "", updatedAt: "2026-11-06T02:00:00.000Z" }],
    connections: [{ id: "c1", name: "n", type: "TTS", vendor: "v", url: "", model: "m" }],
    bindings: { script: "", qa: "", asr: "", tts: "c1" },
  };
}
