#!/usr/bin/env bash
# Main-thread instructions per datagram of the built agent, counted by callgrind (threads
# apart; the main loop is the process's first thread): a fixed number of datagrams at a
# low rate through the whole path, minus an idle stretch of the same length.
#
#   bench/callgrind_path.sh [build-dir] [datagrams-per-exporter=1000]
set -eu
build=${1:-build}
per=${2:-1000}
if ! command -v valgrind >/dev/null 2>&1; then
  echo "callgrind: skipped, valgrind is not installed"
  echo "BENCH-RESULT name=main_thread_instructions_per_datagram value=0 target=- note=skipped: valgrind not installed"
  exit 0
fi
exec "$build/obj/bench/path_bench" --callgrind "$per"
