#!/usr/bin/env bash
# The local demo behind `make run`: a local stand-in for the cloud (zel-sink) on
# 127.0.0.1:4512, the agent with the given configuration, and a short burst of flows from
# three exporters so that batches show up within seconds. Runs until Ctrl-C, which stops
# all of it.
set -u
build=${1:-build}
config=${2:-examples/config.json}

pids=()
cleanup() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  echo "demo stopped"
}
trap cleanup INT TERM EXIT

"$build/zel-sink" --host 127.0.0.1 --port 4512 --allow-unknown-uuid &
pids+=($!)
"$build/zel-proxy" -config-file "$config" &
agent=$!
pids+=($agent)

# Give the agent a moment to open its port, then send the burst.
sleep 1
if ! kill -0 "$agent" 2>/dev/null; then
  echo "the agent did not start (see its output above)"
  exit 1
fi
"$build/zel-loadgen" --target 127.0.0.1:4511 --exporters 3 --count 200 --rate 2000 --size 1400
echo "burst sent: the sink prints one 'batch' line per post; Ctrl-C stops the demo"
wait "$agent"
