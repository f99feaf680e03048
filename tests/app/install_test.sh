#!/usr/bin/env bash
# `cmake --install` of this build into a staging folder (DESTDIR) under /usr: the executable, the placeholder
# helper, the menu entry and the icon each where the desktop looks for them, and the entry pointing at both.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$stage.log" 2>&1 || { cat "$stage.log"; exit 1; }
rm -f "$stage.log"
root=$stage/usr
fail() { echo "install: $*" >&2; exit 1; }
[ -x "$root/bin/kelpwick" ] || fail "no executable bin/kelpwick"
[ -x "$root/bin/kelpwick-provider" ] || fail "no placeholder helper bin/kelpwick-provider"
entry=$root/share/applications/app.kelpwick.desktop.desktop
[ -f "$entry" ] || fail "no menu entry share/applications/app.kelpwick.desktop.desktop"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry" || fail "the menu entry is not valid"; fi
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ -x "$root/bin/${exec_line%% *}" ] || fail "the entry starts '$exec_line', which is not installed in bin"
icon=$(sed -n 's/^Icon=//p' "$entry")
svg=$root/share/icons/hicolor/scalable/apps/$icon.svg
[ -f "$svg" ] || fail "the entry's icon '$icon' is not in share/icons/hicolor/scalable/apps"
grep -q "<svg" "$svg" || fail "the icon is not an SVG image"
# Nothing of the build or of the tests is installed.
extra=$(cd "$stage" && find . -type f | grep -v -e '^./usr/bin/kelpwick$' -e '^./usr/bin/kelpwick-provider$' \
  -e "^./usr/share/applications/app.kelpwick.desktop.desktop$" -e "^./usr/share/icons/hicolor/scalable/apps/$icon.svg$" || true)
[ -z "$extra" ] || fail "installs more than the application: $extra"
echo ok
