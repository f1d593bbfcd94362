#!/usr/bin/env bash
# Packs a build (package.sh) and checks what users get: the .deb's control data and files, and the
# per-user archive installed, reinstalled and removed in a temporary HOME. Run by CTest
# (packaging_test); by hand: packaging/test-package.sh build/dev
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: test-package.sh BUILD_DIR}
passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@" >/dev/null 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}
work=$(mktemp -d "${TMPDIR:-/tmp}/mirelvanta-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if ! CPACK_CONFIGURATION=${type:-Release} bash packaging/package.sh "$build" >"$work/package.log" 2>&1; then
  cat "$work/package.log"
  echo "0 passed, 1 failed"
  exit 1
fi
deb=$(ls "$build"/packages/mirelvanta_"$version"_*.deb)
archive=$(ls "$build"/packages/mirelvanta-"$version"-linux-*.tar.gz)

# The .deb: control data, files, and nothing of the local service.
dpkg-deb --info "$deb" >"$work/info"
dpkg-deb --contents "$deb" >"$work/contents"
check "deb package name" grep -qx ' Package: mirelvanta' "$work/info"
check "deb version" grep -qx " Version: $version" "$work/info"
check "deb declares its libraries" grep -q '^ Depends: .*libwebkit2gtk-4.1-0.*' "$work/info"
check "deb recommends the camera module" grep -q '^ Recommends: .*v4l2loopback-dkms' "$work/info"
check "deb does not require the camera module" bash -c "! grep -q '^ Depends: .*v4l2loopback' '$work/info'"
check "deb program" grep -q ' \./usr/bin/mirelvanta-app$' "$work/contents"
check "deb desktop entry" grep -q ' \./usr/share/applications/com\.mirelvanta\.desktop\.desktop$' "$work/contents"
check "deb icon" grep -q ' \./usr/share/icons/hicolor/scalable/apps/com\.mirelvanta\.desktop\.svg$' "$work/contents"
check "deb holds no local service" bash -c "! grep -q 'local.service\|local-service' '$work/contents'"
mkdir "$work/deb"
dpkg-deb -x "$deb" "$work/deb"
check "deb entry declares the link scheme" grep -qx 'MimeType=x-scheme-handler/com.mirelvanta.desktop;' \
  "$work/deb/usr/share/applications/com.mirelvanta.desktop.desktop"
check "deb entry is valid" desktop-file-validate "$work/deb/usr/share/applications/com.mirelvanta.desktop.desktop"

# The archive: one top folder with install.sh, the program and its files.
mkdir "$work/unpacked" "$work/home"
tar -xzf "$archive" -C "$work/unpacked"
top=$work/unpacked/$(basename "$archive" .tar.gz)
check "archive top folder" test -d "$top"
check "archive install script" test -x "$top/install.sh"
check "archive program" test -x "$top/bin/mirelvanta-app"
check "archive holds no local service" bash -c "! tar -tzf '$archive' | grep -q 'local.service\|local-service'"

export HOME=$work/home
unset XDG_DATA_HOME XDG_CONFIG_HOME MIRELVANTA_PREFIX
base=$HOME/.local/lib/mirelvanta
check "per-user install runs" "$top/install.sh"
check "versioned folder" test -x "$base/$version/bin/mirelvanta-app"
check "current link" test "$(readlink "$base/current")" = "$version"
check "program link" test "$(readlink "$HOME/.local/bin/mirelvanta-app")" = ../lib/mirelvanta/current/bin/mirelvanta-app
check "installed program reports its version" test "$("$HOME/.local/bin/mirelvanta-app" --version)" = "Mirelvanta $version"
entry=$HOME/.local/share/applications/com.mirelvanta.desktop.desktop
check "desktop entry starts the installed program" grep -qx "Exec=\"$HOME/.local/bin/mirelvanta-app\" %u" "$entry"
check "desktop entry is valid" desktop-file-validate "$entry"
check "icon" test -f "$HOME/.local/share/icons/hicolor/scalable/apps/com.mirelvanta.desktop.svg"
check "scheme handler registered (xdg-mime)" \
  test "$(xdg-mime query default x-scheme-handler/com.mirelvanta.desktop)" = com.mirelvanta.desktop.desktop
check "desktop database" grep -q '^x-scheme-handler/com.mirelvanta.desktop=com.mirelvanta.desktop.desktop;' \
  "$HOME/.local/share/applications/mimeinfo.cache"

# Installing again replaces the version in place and leaves no staging folder.
check "reinstall runs" "$top/install.sh"
check "reinstall keeps one version" test "$(ls -A "$base" | sort | tr '\n' ' ')" = "$version current "
check "unknown argument refused" bash -c "! '$top/install.sh' --bogus"
check "uninstall runs" "$top/install.sh" --uninstall
check "uninstall removes the versions" test ! -e "$base"
check "uninstall removes the link" test ! -e "$HOME/.local/bin/mirelvanta-app"
check "uninstall removes the entry" test ! -e "$entry"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
