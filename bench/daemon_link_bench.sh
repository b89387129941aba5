#!/bin/bash
# The daemon's overhead across an emulated link (typical by default): daemon_bench with
# its two servers in the link's far namespace. Inside a handset sandbox (make bench).
#   daemon_link_bench.sh BUILD_DIR [PROFILE]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
link=$here/handset/netem/emulated-link.sh
"$link" up "${2:-typical}" /tmp/dlink
trap '"$link" down /tmp/dlink' EXIT
BENCH_SERVERS="10.77.0.2 10.77.0.3" BENCH_NETNS=srv "$1/bench/daemon_bench" "$1"
