#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  # toolchain
  g++ make cmake ninja-build pkg-config git ca-certificates clang
  # libraries
  nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libcurl4-openssl-dev
  libzstd-dev zlib1g-dev libssl-dev prometheus-cpp-dev libmicrohttpd-dev
  libsystemd-dev  # sd_notify: readiness and watchdog keep-alives under systemd
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev curl python3 valgrind
  prometheus  # promtool checks the metrics exposition in the integration tests
  tshark      # reads back the pcap written by zel-sink in the end-to-end test
  # the Debian package (make package) and its test
  dpkg-dev fakeroot lintian help2man systemd util-linux procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm is only needed to fetch the crash-dump client's source package; a machine whose
# Node.js install already ships npm must not get Debian's npm (the two conflict).
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
# tshark's wireshark-common asks whether non-root users may capture; answer no up front so
# the install never waits for a question.
if [[ " ${missing[*]} " == *" tshark "* ]]; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $SUDO debconf-set-selections
fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
