#!/usr/bin/env bash
# The demo's repositories, as `make run` publishes them: each one consistent, at the
# address the demo's add-ons ask for, and each add-on with the work the demo promises
# (something to fetch, or nothing when it is meant to be up to date).
#
#   publish_demo_test.sh PROJECT UPDATER_REPO
set -euo pipefail

project=$1 tool=$2
url=http://127.0.0.1:9
tmp=$(mktemp -d "${TMPDIR:-/tmp}/publish-demo-test.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
demo=$tmp/X-Plane repos=$tmp/repos
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

"$project/scripts/make-demo" "$demo" "$url" >/dev/null
# Twice, as a second run publishes over the first one's repositories.
for _ in 1 2; do
  QM_UPDATER_REPO=$tool "$project/scripts/publish-demo" "$demo" "$repos" "$url" >/dev/null
done

# files DIR: every add-on file below DIR with its checksum, the updater's own files left out.
files() {
  (cd "$1" && find . -type f ! -path './quillmarten_updater*' -print0 | sort -z | xargs -0 -r cksum)
}
module_of() { sed -n 's/^module|//p' "$1"; }

# slug | add-on folder in the demo | local configuration | the demo's copy is up to date
while IFS='|' read -r slug folder cfg current; do
  repo=$repos/$slug
  "$tool" verify "$repo" >/dev/null || fail "$slug: updater-repo verify: $("$tool" verify "$repo" 2>&1)"
  [ "$(module_of "$repo/quillmarten_updater.cfg")" = "$url/$slug/" ] || fail "$slug: published with another module"
  [ "$(module_of "$demo/$folder/$cfg")" = "$url/$slug/" ] || fail "$slug: the demo's $cfg points elsewhere"
  if [ "$(files "$demo/$folder")" = "$(files "$repo")" ]; then same=yes; else same=no; fi
  [ "$same" = "$current" ] || fail "$slug: demo copy identical to the repository: $same, expected $current"
done <<'EOF'
qm-skyliner|Aircraft/Airliners/QM Skyliner|quillmarten_updater.cfg|no
qm-trainer|Aircraft/General Aviation/QM Trainer|quillmarten_updater.cfg|yes
qm-trainer-beta|Aircraft/General Aviation/QM Trainer|quillmarten_updater_beta.cfg|no
qm-harbour-airport|Custom Scenery/QM Harbour Airport|quillmarten_updater.cfg|yes
qm-mountain-mesh|Custom Scenery/QM Mountain Mesh|quillmarten_updater.cfg|no
qm-weather-radar|Resources/plugins/QM Weather Radar|quillmarten_updater.cfg|no
EOF

# The plugin's file dropped in its new version is deleted by the update, and nothing else.
[ "$(cat "$repos/qm-weather-radar/quillmarten_updater_blacklist.txt")" = radar_palette_old.txt ] ||
  fail "qm-weather-radar: blacklist is '$(cat "$repos/qm-weather-radar/quillmarten_updater_blacklist.txt")'"
[ -f "$demo/Resources/plugins/QM Weather Radar/radar_palette_old.txt" ] ||
  fail "the demo's plugin lacks the file its update deletes"

# A download worth watching, yet quick: a few MiB for the aircraft.
size=$(du -sk --apparent-size "$repos/qm-skyliner" | cut -f1)
if [ "$size" -lt 2048 ] || [ "$size" -gt 16384 ]; then fail "qm-skyliner holds $size KiB"; fi

# Publishing needs a demo folder.
if QM_UPDATER_REPO=$tool "$project/scripts/publish-demo" "$tmp" "$tmp/other" "$url" 2>/dev/null; then
  fail "publish-demo accepted a folder make-demo did not build"
fi

[ "$failures" -eq 0 ] || exit 1
echo "publish-demo: all repositories as expected"
