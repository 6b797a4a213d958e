// A speech job started from the page plays its messages into the page's channel in order.

import assert from "node:assert/strict";
import { test } from "node:test";

import { FIXTURE_BINARY, launch } from "./lib/harness.mjs";
import { makeDeltas, runJobScript, startSpeechService } from "./speech-service.mjs";

test("a speech job streams every delta to the page's channel in order, then done", async () => {
  const deltas = makeDeltas(200);
  const service = await startSpeechService({ deltas, gapMs: 2 });
  const app = await launch({ binary: FIXTURE_BINARY });
  try {
    const r = await app.session.evaluate(runJobScript(service.url, "tts-e2e"));
    assert.equal(r.answer, null);
    assert.equal(r.messages.length, 201);
    r.messages.slice(0, 200).forEach((m, i) => assert.deepEqual(m, { kind: "audio", data: deltas[i] }));
    const done = r.messages[200];
    assert.deepEqual(r.closingKeys, ["kind", "firstChunkMs"]);
    assert.equal(done.kind, "done");
    assert.ok(Number.isInteger(done.firstChunkMs) && done.firstChunkMs >= 0, JSON.stringify(done));

    assert.equal(service.streams.length, 1);
    const sent = service.streams[0];
    assert.equal(sent.path, "/v1/chat/completions");
    assert.equal(sent.authorization, "Bearer sk-e2e");
    assert.equal(JSON.parse(sent.body).messages[1].content, "第一页的台词。");
  } finally {
    await app.stop();
    await service.close();
  }
});
