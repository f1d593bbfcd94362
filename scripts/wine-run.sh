#!/usr/bin/env bash
# Runs a Windows test program under Wine in a throwaway prefix, quietly and without the debugger.
set -euo pipefail
export WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/mirelvanta-wine.XXXXXX")
  export WINEPREFIX
  trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
fi
wine "$@"
