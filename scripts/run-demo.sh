#!/usr/bin/env bash
# The local demo behind `make run`: one zel-sink on 127.0.0.1 stands in for the cloud,
# as the data endpoint and as the control plane (it serves the control-plane answer file
# to the agent's polls); the agent runs with the given configuration (examples/local.json
# points both its data target and its control plane at the sink); zel-loadgen sends a
# steady trickle of flows from three exporters (127.0.0.10-12, two tenants), so batches
# show up within seconds. Runs until Ctrl-C (or SIGTERM), which stops all of it.
#
#   scripts/run-demo.sh [BUILD_DIR] [AGENT_CONFIG] [CONTROL_ANSWER]
set -u
build=${1:-build}
config=${2:-examples/local.json}
control=${3:-examples/local-control.json}

# The ports come from the agent's configuration: where it receives flows, its management
# port, and its data target, which is where zel-sink listens.
port_of() {
  python3 -c '
import json, sys
node = json.load(open(sys.argv[1]))
for key in sys.argv[2].split("."):
    node = node.get(key, {}) if isinstance(node, dict) else {}
print(node if isinstance(node, int) else sys.argv[3])' "$config" "$1" "$2"
}
if [ ! -f "$config" ]; then
  echo "run-demo: configuration $config not found"
  exit 1
fi
rx_port=$(port_of udp_proxy.netflow.rx_udp_port 4511) || exit 1
rpc_port=$(port_of rpc_port 0) || exit 1
sink_port=$(port_of udp_proxy.netflow.target_url.port 4512) || exit 1

pids=()
stopping=0
cleanup() {
  trap - INT TERM EXIT
  [ "$stopping" = 1 ] && return
  stopping=1
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  # Bounded: anything still there after 5 s is killed.
  for _ in $(seq 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  echo "demo stopped"
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT

for f in "$build/zel-sink" "$build/zel-proxy" "$build/zel-loadgen" "$build/zel-ctl"; do
  if [ ! -x "$f" ]; then
    echo "run-demo: $f is missing; build first (make build)"
    exit 1
  fi
done

sink_args=(--host 127.0.0.1 --port "$sink_port")
if [ -f "$control" ]; then
  sink_args+=(--config "$control")
fi
"$build/zel-sink" "${sink_args[@]}" &
sink=$!
pids+=("$sink")
"$build/zel-proxy" -config-file "$config" &
agent=$!
pids+=("$agent")

# Wait (bounded) until the agent answers on its management port, or at least until its
# receive port can be used.
ready=0
for _ in $(seq 100); do
  if ! kill -0 "$agent" 2>/dev/null; then
    echo "run-demo: the agent did not start (see its output above)"
    exit 1
  fi
  if ! kill -0 "$sink" 2>/dev/null; then
    echo "run-demo: zel-sink did not start (is port $sink_port taken?)"
    exit 1
  fi
  if [ "$rpc_port" = 0 ]; then
    sleep 1
    ready=1
    break
  fi
  if "$build/zel-ctl" --addr "127.0.0.1:$rpc_port" --timeout 1 ping >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ "$ready" = 0 ]; then
  echo "run-demo: the agent did not answer on port $rpc_port within 10 s"
  exit 1
fi

"$build/zel-loadgen" --target "127.0.0.1:$rx_port" --exporters 3 --rate 300 --size 1000 &
pids+=($!)
echo "run-demo: flows are being sent from 127.0.0.10-12; zel-sink prints one 'batch' line per post"
if [ "$rpc_port" != 0 ]; then
  echo "run-demo: try '$build/zel-ctl --addr 127.0.0.1:$rpc_port status' in another terminal"
fi
echo "run-demo: Ctrl-C stops the demo"
# Until Ctrl-C, or until the agent or the sink ends on its own.
while kill -0 "$agent" 2>/dev/null && kill -0 "$sink" 2>/dev/null; do
  wait -n 2>/dev/null || true
done
echo "run-demo: a component ended; stopping the rest"
exit 1
