// The built-in sample project: the first-run seed and the base of every new or opened project.
import type {
  Bindings,
  Connection,
  Material,
  ProjectData,
  SessionEvent,
  SessionRecord,
  Slide,
  WorkspaceDocument,
} from "./document/schema";
import { nowIso } from "./clock";

export const sampleDeck: readonly Slide[] = [
  {
    title: "从零理解 AI Agent 架构",
    kind: "cover",
    script:
      "大家好，欢迎来到今天的技术分享。接下来的二十五分钟，我们会从一个简单问题出发：Agent 如何从理解目标，走到完成任务？随后，我们一起看看它的核心架构与实际应用。",
  },
  {
    title: "今天，我们聊什么？",
    script:
      "今天的分享分为三个部分。首先理解 Agent 的基本概念，然后拆解一次任务的执行过程，最后讨论实际落地中的设计取舍。大家可以随时开麦提问，也可以在关联飞书群里留下问题。",
  },
  {
    title: "AI Agent 是什么？",
    script:
      "可以把 Agent 理解为围绕目标自主推进任务的系统。它不仅生成一段回答，还会利用工具、维护上下文，并根据结果决定下一步行动。",
  },
  {
    title: "核心组成与架构",
    script:
      "一个典型的 Agent 系统由模型、工具和记忆组成。模型负责理解与决策，工具提供行动能力，记忆保存上下文。编排层将它们组织成一个可持续执行的循环。",
  },
  {
    title: "Agent 如何完成一次任务？",
    kind: "flow",
    script: [
      "接下来我们看，Agent 是如何完成一次任务的。首先，它会理解任务，也就是把用户的目标转化为可执行的需求，明确需要做什么、达到什么结果。",
      "随后，Agent 会进行规划执行：根据任务拆解出合理的步骤，并选择合适的工具来完成，比如查询信息、调用接口或处理数据等。",
      "最后，Agent 会根据执行结果进行反馈迭代，不断检查是否达成目标，并在必要时调整计划、再次执行，直到任务完成为止。",
    ].join("\n\n"),
  },
  {
    title: "常见工具与应用",
    script:
      "工具将模型与真实业务连接起来。例如查询知识库、调用业务接口，以及处理文件。设计工具时，需要明确输入、输出和错误信息，让执行结果可以被验证。",
  },
  {
    title: "实践案例：从需求到交付",
    script:
      "以生成一份技术报告为例，Agent 先确认受众与主题，再检索资料、组织结构、完成初稿，并检查引用和结论。每一步都需要有清晰的完成标准。",
  },
  {
    title: "可靠性，是落地的关键",
    script:
      "真实应用里，需要关注失败重试、权限边界和人工接管。我们应当记录关键执行过程，对不可逆操作设置明确边界，让系统在遇到不确定性时能够停止并请求帮助。",
  },
  {
    title: "总结与问答",
    kind: "end",
    script:
      "今天我们讨论了 Agent 的任务理解、规划执行和反馈迭代，也介绍了模型、工具与记忆的作用。接下来是问答时间，欢迎提出你的问题。感谢大家参与。",
  },
];

export type ProjectDefaults = ProjectData & { connections: Connection[]; bindings: Bindings };

const sampleConnections: Connection[] = [
  { id: "llm", name: "通用语言模型", type: "LLM", vendor: "OpenAI 兼容接口", url: "https://api.example.com/v1", model: "your-model" },
  { id: "asr", name: "实时语音识别", type: "ASR", vendor: "豆包", url: "", model: "流式识别模型" },
  { id: "tts", name: "主播声音", type: "TTS", vendor: "豆包", url: "", model: "语音合成模型" },
];

function deepFreeze<T>(value: T): T {
  if (value && typeof value === "object") {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
}

export const defaultProjectData: ProjectDefaults = deepFreeze({
  pdfAssetId: "",
  pdfName: "",
  meetingUrl: "",
  groupId: "",
  materialIds: [],
  projectMaterials: [],
  title: "从零理解 AI Agent 架构",
  audience: "研发与技术团队",
  minutes: 25,
  tone: "自然、专业",
  slides: sampleDeck.map((slide) => ({ ...slide })),
  page: 4,
  notes: ["项目资料：本次分享介绍通用 Agent 架构，不涉及具体产品性能或商业承诺。", "术语：Agent / 工具调用 / 上下文 / 反馈迭代。"].join("\n\n"),
  connections: sampleConnections,
  bindings: { script: "llm", qa: "llm", asr: "asr", tts: "tts" },
});

deepFreeze(sampleDeck);

export const legacyStorageKey = "zemta-prototype";

function readLegacyValue(): Record<string, unknown> | null {
  let stored: string | null = null;
  try {
    stored = globalThis.localStorage?.getItem(legacyStorageKey) ?? null;
  } catch {
    return null;
  }
  if (stored === null) return null;
  try {
    const value: unknown = JSON.parse(stored);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// The first document of a first run. Not validated here: the first save does that.
export function seedWorkspace(defaults: ProjectDefaults): WorkspaceDocument {
  const base = structuredClone(defaults) as ProjectDefaults;
  const legacy = readLegacyValue();
  const first = { ...base, ...structuredClone(legacy ?? {}), confirmed: true } as ProjectDefaults;
  const slides: unknown[] = Array.isArray(first.slides) ? first.slides : [];
  const scriptOf = (page: number): string => {
    const slide = slides[page] as { script?: unknown } | undefined;
    return typeof slide?.script === "string" ? slide.script : "";
  };
  const now = nowIso();
  const event = (id: string, at: number, kind: SessionEvent["kind"], page: number, title: string, text: string): SessionEvent => ({
    id,
    at,
    kind,
    page,
    title,
    text,
  });
  const example: SessionRecord = {
    id: "example-session",
    projectId: "agent",
    title: "Agent 架构 · 完整彩排示例",
    startedAt: "2026-11-06T10:00:00+08:00",
    duration: 180,
    demo: true,
    mode: "示例彩排",
    slides: structuredClone(slides) as Slide[],
    events: [
      event("e1", 0, "page", 0, "开场 · 从零理解 AI Agent 架构", scriptOf(0)),
      event("e2", 30, "page", 3, "第 4 页 · 核心组成与架构", scriptOf(3)),
      event("e3", 65, "page", 4, "第 5 页 · Agent 如何完成一次任务？", scriptOf(4)),
      event("e4", 90, "question", 4, "观众提问", "Agent 与普通工作流有什么区别？"),
      event(
        "e5",
        96,
        "answer",
        4,
        "主播回答",
        "工作流通常按照预设路径执行。Agent 会根据目标和工具的返回结果，动态决定下一步行动。实际系统也可以将两者结合使用。",
      ),
      event("e6", 126, "resume", 4, "回到第 5 页", "我们继续来看反馈迭代：执行之后，还需要检查结果与目标之间的差距。"),
      event("e7", 155, "page", 8, "总结与问答", scriptOf(8) || "感谢参与，欢迎提问。"),
      event("e8", 180, "end", 8, "彩排结束", ""),
    ],
  };
  const release = {
    ...structuredClone(defaults),
    title: "研发平台 · 新版本发布",
    minutes: 15,
    page: 0,
    notes: "演示项目，请补充实际发布资料。",
    confirmed: true,
    slides: [
      { title: "研发平台 · 新版本发布", kind: "cover", script: "欢迎参加本次版本发布，我们会介绍核心能力、使用场景和后续计划。" },
      { title: "面向团队的协作体验", script: "本次演示关注团队协作的完整流程。具体参数与上线计划，以经过确认的产品资料为准。" },
      { title: "感谢参与", kind: "end", script: "以上是本次版本发布的介绍，接下来欢迎提问。" },
    ],
  };
  const materials: Material[] = [
    {
      id: "terms",
      title: "通用技术术语表",
      content: [
        "Agent：围绕目标自主推进任务的系统。",
        "工具调用：通过结构化接口执行查询或操作。",
        "上下文：模型当前可访问的信息。",
        "反馈迭代：根据执行结果修正下一步行动。",
      ].join("\n"),
      updatedAt: now,
    },
    {
      id: "boundary",
      title: "团队分享表达规范",
      content: ["优先解释术语，再说明原理。", "区分通用技术知识和项目事实。", "不推测未确认的性能指标、发布时间与商业承诺。"].join("\n"),
      updatedAt: now,
    },
  ];
  return {
    projects: [
      { id: "agent", data: first, updatedAt: now, archived: false },
      { id: "release", data: release, updatedAt: now, archived: false },
    ],
    sessions: [example],
    materials,
    connections: first.connections,
    bindings: first.bindings,
  };
}
