#!/usr/bin/env bash
# Fails when vorbellix-app records (DT_NEEDED) a library that only a rarely used feature calls and that
# the program opens itself when that feature first runs, or exports its symbols wholesale. Whatever it
# records is loaded, relocated and initialised at every start, and an idle application keeps it resident.
set -euo pipefail
exe="${1:?usage: app-needed-libraries.sh <vorbellix-app executable>}"
needed="$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
status=0
while read -r lib; do
  case "$lib" in
    libavcodec.*|libavformat.*|libavutil.*|libswresample.*)
      echo "vorbellix-app records $lib: the audio code opens it on first use (src/audio/internal/codec_library.hpp)" >&2
      status=1
      ;;
  esac
done <<< "$needed"
# Linked without --export-dynamic the table holds the few names the loader and the libraries it loads ask
# for; with it, every one of the program's 18,000.
exported="$(readelf --dyn-syms -W "$exe" | awk '$7 != "UND" && $5 != "LOCAL" && NR > 3' | wc -l)"
if [ "$exported" -gt 1000 ]; then
  echo "vorbellix-app exports $exported symbols: a library's link options ask for --export-dynamic (cmake/VxDependencies.cmake)" >&2
  status=1
fi
[ $status -eq 0 ] && echo "vorbellix-app records $(wc -l <<< "$needed") libraries and exports $exported symbols"
exit $status
