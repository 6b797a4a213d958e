#!/usr/bin/env bash
# Event-stream reading side by side, in one run over the same bytes: ours (sse::Parser, handing
# each event's nlohmann value to a handler), node 20 with eventsource-parser 3.0.6 + JSON.parse
# (the differential test's oracle under tests/sse/oracle), and std::getline + plain nlohmann,
# each over 64 MiB of audio-delta events and 64 MiB of text-delta events, read in 16 KiB pieces
# with the program's own delta lookups. Figures are bytes per CPU second (GB = 10^9 bytes), for
# all three alike, so that a busy machine slows each side the same; "ours/node" is the lead.
#
# Usage: bash bench/providers/sse_compare.sh [build-dir]
#   after scripts/setup.sh (the native build and the oracle's node_modules); build-dir defaults
#   to build/. The streams are written by sse_bench itself (--write-stream) into a scratch folder
#   under the build folder and removed at the end.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

BUILD=${1:-build}
BENCH="$BUILD/bench/providers/sse_bench"
[ -x "$BENCH" ] || { echo "no $BENCH: build it first (cmake --build --preset default --target sse_bench)" >&2; exit 1; }
[ -d tests/sse/oracle/node_modules/eventsource-parser ] ||
  { echo "no eventsource-parser under tests/sse/oracle: run scripts/setup.sh" >&2; exit 1; }

SCRATCH=$(mktemp -d "$BUILD/sse-compare.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

for kind in audio text; do "$BENCH" --write-stream=$kind "$SCRATCH/$kind.sse"; done
"$BENCH" --benchmark_out="$SCRATCH/native.json" --benchmark_out_format=json >/dev/null
node bench/providers/sse_node.mjs "$SCRATCH/audio.sse" "$SCRATCH/text.sse" >"$SCRATCH/node.jsonl"

node - "$SCRATCH" <<'EOF'
const { readFileSync } = require('node:fs');
const dir = process.argv[2];
const native = JSON.parse(readFileSync(`${dir}/native.json`, 'utf8')).benchmarks;
const rate = (name) => native.find((b) => b.name === name).bytes_per_second / 1e9;
const node = Object.fromEntries(
  readFileSync(`${dir}/node.jsonl`, 'utf8').trim().split('\n').map((line) => {
    const r = JSON.parse(line);
    return [r.file.replace(/^.*\/(\w+)\.sse$/, '$1'), r.gbps];
  }),
);
const cell = (s, n) => String(s).padStart(n);
console.log(['stream', 'ours GB/s', 'node GB/s', 'getline+nlohmann GB/s', 'ours/node'].map((h, i) => cell(h, i ? 22 : 6)).join(''));
for (const kind of ['audio', 'text']) {
  const ours = rate(`BM_SseReader/${kind}`);
  const plain = rate(`BM_GetlineNlohmann/${kind}`);
  const row = [kind, ours.toFixed(3), node[kind].toFixed(3), plain.toFixed(3), `${(ours / node[kind]).toFixed(1)}x`];
  console.log(row.map((c, i) => cell(c, i ? 22 : 6)).join(''));
}
EOF
