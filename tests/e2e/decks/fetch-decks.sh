#!/usr/bin/env bash
# Fetches the real slide decks listed in decks.txt (or in the list given as second argument)
# from Debian's archive into a cache folder (first argument; build/decks by default): each
# package at the listed version with `apt-get download`, only the listed PDF taken out of it,
# checked against its SHA-256. Decks already in the cache with the right checksum are kept; the
# packages are removed once their decks are out. Prints nothing but failures and what it
# downloads.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
CACHE="${1:-$ROOT/build/decks}"
LIST="${2:-$HERE/decks.txt}"

die() { printf 'fetch-decks: %s\n' "$*" >&2; exit 1; }
for tool in apt-get apt-cache dpkg-deb sha256sum tar flock; do
  command -v "$tool" >/dev/null || die "$tool is missing: the decks come from Debian's archive"
done
if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo -n); fi

# The deck tests run side by side, each fetching first: one at a time.
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9
mkdir -p "$CACHE/packages"
updated=false

# Whether apt knows this version of the package; on the first miss the package lists are
# refreshed once (a fresh machine may have none yet).
served() { apt-cache madison "$1" 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' | sort -u; }
known() {
  served "$1" | grep -qxF "$2" && return 0
  if ! $updated; then
    updated=true
    echo "fetch-decks: $1 $2 is not in the package lists; running apt-get update" >&2
    "${SUDO[@]}" apt-get -q -o DPkg::Lock::Timeout=900 update >/dev/null ||
      die "apt-get update failed; the decks need Debian's archive"
    served "$1" | grep -qxF "$2" && return 0
  fi
  return 1
}

fetch_package() {
  local package="$1" version="$2" deb
  deb="$(find "$CACHE/packages" -maxdepth 1 -name "${package}_${version//:/%3a}_*.deb" -print -quit)"
  if [ -z "$deb" ]; then
    echo "fetch-decks: downloading $package $version" >&2
    # apt's download user cannot write into the cache; a folder of its own it can.
    local into
    into="$(mktemp -d "$CACHE/packages/.download-XXXXXX")"
    chmod 0777 "$into"
    (cd "$into" && apt-get -q download "$package=$version" >/dev/null) ||
      { rm -rf "$into"; die "apt-get download $package=$version failed"; }
    mv "$into"/*.deb "$CACHE/packages/"
    rm -rf "$into"
    deb="$(find "$CACHE/packages" -maxdepth 1 -name "${package}_${version//:/%3a}_*.deb" -print -quit)"
    [ -n "$deb" ] || die "apt-get download $package=$version left no package"
  fi
  printf '%s\n' "$deb"
}

# The decks missing from the cache, by package: each package is unpacked once for all of its.
declare -A wanted=()
declare -A checksum=()
while read -r package version path sha256 rest; do
  case "$package" in '' | '#'*) continue ;; esac
  [ -n "$sha256" ] && [ -z "${rest:-}" ] || die "malformed line in decks.txt: $package $version $path"
  target="$CACHE/$(basename "$path")"
  if [ -f "$target" ] && [ "$(sha256sum "$target" | cut -d' ' -f1)" = "$sha256" ]; then continue; fi
  wanted["$package $version"]+=" ./$path"
  checksum["$path"]="$sha256"
done <"$LIST"

# Every version is looked up before anything is downloaded.
for key in "${!wanted[@]}"; do
  read -r package version <<<"$key"
  if ! known "$package" "$version"; then
    have="$(served "$package" | tr '\n' ' ')"
    die "$package $version is not served (the archive has: ${have:-nothing}); move $LIST to a served version and its decks' checksums"
  fi
done

for key in "${!wanted[@]}"; do
  read -r package version <<<"$key"
  deb="$(fetch_package "$package" "$version")"
  out="$(mktemp -d "$CACHE/.unpack-XXXXXX")"
  # shellcheck disable=SC2086 # the members are paths without white space
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$out" ${wanted[$key]} ||
    { rm -rf "$out"; die "$(basename "$deb") lacks one of:${wanted[$key]}"; }
  for member in ${wanted[$key]}; do
    path="${member#./}"
    got="$(sha256sum "$out/$path" | cut -d' ' -f1)"
    if [ "$got" != "${checksum[$path]}" ]; then
      rm -rf "$out"
      die "$path of $package $version has SHA-256 $got, the list says ${checksum[$path]}"
    fi
    mv "$out/$path" "$CACHE/$(basename "$path")"
  done
  rm -rf "$out"
done
rm -rf "$CACHE/packages"
