import { describe, expect, it } from "vitest";
import { extendedOpenAIVoiceIds, openAIVoiceIds, voiceSuggestions } from "../../src/speech/voices";

describe("voiceSuggestions", () => {
  it.each([
    ["OpenAI", "tts-1", openAIVoiceIds],
    ["OpenAI", "  tts-1-hd \n", openAIVoiceIds],
    ["OpenAI", "gpt-4o-mini-tts", extendedOpenAIVoiceIds],
    ["OpenAI", "gpt-4o-mini-tts-2025-03-20", extendedOpenAIVoiceIds],
    ["OpenAI", "gpt-4o-mini-ttsx", []],
    ["OpenAI", "tts-1-hd-2024", []],
    ["OpenAI", "TTS-1", []],
    ["OpenAI", "", []],
    ["OpenAI 兼容接口", "tts-1", []],
    ["openai", "tts-1", []],
  ])("vendor %j with model %j", (vendor, model, expected) => {
    expect(voiceSuggestions({ vendor, model })).toEqual(expected);
  });

  it("offers nothing without a connection", () => {
    expect(voiceSuggestions(undefined)).toEqual([]);
  });
});
