#!/usr/bin/env bash
# The program's build embeds the front end's ten files: with any of them missing from the
# front-end folder the build stops and names what is missing; with all ten it goes through.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dist=$work/dist
mkdir -p "$dist/assets"
cmake -S "$source_dir" -B "$work/build" -G Ninja -DZEMTA_BUILD_TESTS=OFF -DZEMTA_BUILD_BENCH=OFF \
  -DZEMTA_BUILD_APP=OFF -DZEMTA_WEB_DIST="$dist" >/dev/null

status=0
expect_failure() {  # <what> <pattern the message must name>...
  local what=$1 output
  shift
  if output=$(cmake --build "$work/build" --target zemta_web_files 2>&1); then
    echo "FAIL: the build went through with $what"
    status=1
    return
  fi
  for pattern in "$@"; do
    grep -qF -- "$pattern" <<<"$output" || { echo "FAIL: $what: no mention of $pattern"; status=1; }
  done
}

expect_failure "no front end" index.html icon.svg 'assets/index-*.js' 'assets/pdf.worker.min-*.mjs'

for name in index.html icon.svg assets/index-a1.js assets/index-b2.css assets/primitives-c3.js \
  assets/validation-d4.js assets/slide-html-e5.js assets/pdf-f6.js assets/pdf.worker.min-g7.mjs; do
  echo "/* $name */" >"$dist/$name"
done
expect_failure "the vendor chunk missing" 'assets/vendor-*.js'

echo "/* vendor */" >"$dist/assets/vendor-h8.js"
if ! output=$(cmake --build "$work/build" --target zemta_web_files 2>&1); then
  echo "FAIL: the build stopped with all ten files present:"
  echo "$output"
  status=1
fi
exit $status
