#!/usr/bin/env bash
# Makes the office suite's deck of the real-deck test: Debian 12's LibreOffice Impress template
# "Grey Elegant" exported to PDF by `soffice --headless --convert-to pdf`, as grey-elegant.pdf in
# a cache folder (first argument; build/decks by default). libreoffice-impress is installed
# (without its recommends) when it is missing. The PDF is kept while the template and the
# suite's version are the ones it was made from. Its third page must draw its dotted bars as
# some 1,600 pictures of a few pixels; a template that does not fails here. Prints nothing but
# failures and what it installs or converts.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
CACHE="${1:-$ROOT/build/decks}"
DECK="$CACHE/grey-elegant.pdf"
TEMPLATE=Grey_Elegant.otp
# Pictures at most this many pixels wide and high on page 3, and how many of them at least.
DOT=16
DOTS=1500

die() { printf 'office-deck: %s\n' "$*" >&2; exit 1; }
for tool in apt-get dpkg dpkg-query flock timeout sha256sum pdfinfo pdfimages; do
  command -v "$tool" >/dev/null || die "$tool is missing: the deck is made by Debian's libreoffice-impress and checked with poppler-utils"
done
if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo -n); fi
installed() { dpkg-query -W -f='${Status}' libreoffice-impress 2>/dev/null | grep -q 'install ok installed'; }

mkdir -p "$CACHE"
# The suite, under fetch-decks.sh's lock: one test at a time goes to apt.
(
  exec 9>"$CACHE/.lock"
  flock 9
  installed && exit 0
  if [ "${#SUDO[@]}" -gt 0 ] && ! sudo -n true 2>/dev/null; then
    die "libreoffice-impress is missing and installing it needs root or sudo without a password; install it with apt-get install --no-install-recommends libreoffice-impress"
  fi
  echo "office-deck: installing libreoffice-impress" >&2
  log="$CACHE/.office-install.log"
  : >"$log"
  apt_get() { "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=900 "$@" >>"$log" 2>&1; }
  # A fresh machine may have no package lists yet: refreshed once when the install fails.
  apt_get install --no-install-recommends libreoffice-impress ||
    { apt_get update && apt_get install --no-install-recommends libreoffice-impress; } ||
    die "apt-get install --no-install-recommends libreoffice-impress failed: $(tail -n 5 "$log")"
  installed || die "libreoffice-impress is not installed after apt-get install"
)

template="$(dpkg -L libreoffice-common | grep "/template/common/presnt/$TEMPLATE\$" | head -n 1)" || true
if [ -z "$template" ] || [ ! -f "$template" ]; then
  die "libreoffice-common has no presnt/$TEMPLATE; it has: $(dpkg -L libreoffice-common | grep -o '/presnt/[^/]*\.otp$' | tr '\n' ' ')"
fi
source="$(sha256sum "$template" | cut -d' ' -f1) $(dpkg-query -W -f='${Version}' libreoffice-impress)"

# One conversion at a time, and none while another test reads a half-written deck.
exec 9>"$CACHE/.office-lock"
flock 9
if [ -f "$DECK" ] && [ "$(cat "$DECK.source" 2>/dev/null)" = "$source" ]; then exit 0; fi
rm -f "$DECK" "$DECK.source"

echo "office-deck: converting $template" >&2
# The suite's profile and HOME are private, so that no other office session is joined or changed.
work="$(mktemp -d "${TMPDIR:-/tmp}/zemta-office-deck-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/out"
HOME="$work/home" timeout -k 10 300 soffice --headless --norestore --nolockcheck \
  "-env:UserInstallation=file://$work/profile" --convert-to pdf --outdir "$work/out" "$template" \
  >"$work/log" 2>&1 || die "soffice did not convert $template: $(tail -n 5 "$work/log")"
pdf="$work/out/${TEMPLATE%.otp}.pdf"
[ -s "$pdf" ] || die "soffice left no PDF of $template: $(tail -n 5 "$work/log")"

pages="$(pdfinfo "$pdf" | awk '/^Pages:/ {print $2}')"
[ "${pages:-0}" -ge 4 ] || die "the deck of $template has ${pages:-no} pages; the test turns through 4"
dots="$(pdfimages -f 3 -l 3 -list "$pdf" | awk -v dot="$DOT" 'NR > 2 && $3 == "image" && $4 <= dot && $5 <= dot' | wc -l)"
[ "$dots" -ge "$DOTS" ] ||
  die "page 3 of the deck of $template has $dots pictures of at most $DOT × $DOT pixels, not the $DOTS or more of its dotted bars"

mv "$pdf" "$DECK.part"
mv "$DECK.part" "$DECK"
printf '%s\n' "$source" >"$DECK.source"
