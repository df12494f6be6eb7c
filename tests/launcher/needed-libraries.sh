#!/usr/bin/env bash
# Fails when the command-line program records (DT_NEEDED) a library of the desktop shell or of the
# inference stack, or one that only the full program's network, secret-store and asset code calls,
# or exports its symbols wholesale: those belong to vorbellix-app, which it becomes only for the
# commands that need them. Every library it loads is paid by each shortcut-started dictation.
set -euo pipefail
exe="${1:?usage: needed-libraries.sh <vorbellix executable>}"
needed="$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
status=0
while read -r lib; do
  case "$lib" in
    libgtk-*|libgdk-*|libwebkit2gtk-*|libjavascriptcoregtk-*|libayatana-*|libsoup-*|libX11*|libXi.*|libXtst*|\
    libonnxruntime*|libwhisper*|libllama*|libggml*|libpulse*|libsndfile*|libsoxr*|\
    libcurl*|libcpp-httplib*|libssl*|libcrypto*|libsecret-*|libglib-*|libgobject-*|libgio-*|libbrotli*|libz.*)
      echo "vorbellix records $lib: only vorbellix-app may load it" >&2
      status=1
      ;;
  esac
done <<< "$needed"
# An executable that exports its symbols has thousands of them in its dynamic table; ours has the
# ones that the loader and the sanitizer runtime ask for, and (linked with mold) the few hundred that
# a shared library it loads also defines.
exported="$(readelf --dyn-syms -W "$exe" | awk '$7 != "UND" && $5 != "LOCAL" && NR > 3' | wc -l)"
if [ "$exported" -gt 1000 ]; then
  echo "vorbellix exports $exported symbols: it is linked with --export-dynamic or an equivalent" >&2
  status=1
fi
[ $status -eq 0 ] && echo "vorbellix records: $(echo $needed)"
exit $status
