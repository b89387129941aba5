#!/bin/bash
# Why the fetches of a many_handsets.sh storm failed, from its MANY_TRACE files: for each
# fetch that did not end with 0, who went silent first, as seen at the servers' side of
# the link. "the server gave up": our datagrams kept reaching it for 2 s and more after
# its last; "we gave up": it was still sending within half a second of our last; "no
# answer": nothing came from a transfer port at all. Prints one line per failure and the
# count of each kind.
#   trace_failures.sh TRACE_DIR CLIENT-STORM      (e.g. /traces before-0)
set -euo pipefail
dir=${1:?usage: trace_failures.sh TRACE_DIR CLIENT-STORM}
run=${2:?usage: trace_failures.sh TRACE_DIR CLIENT-STORM}
awk '$2 != 0' "$dir/$run-status" | while read -r name rc ms; do
  h=${name%%-*}
  i=${h#h}
  srv=${name#*-}
  addr=10.77.$((1 + i / 200)).$((10 + i % 200))
  tcpdump -nn -tt -r "$dir/$run-srv.pcap" "host $addr and host $srv" 2>/dev/null |
    awk -v name="$name" -v rc="$rc" -v ms="$ms" -v srv="$srv" '
      { t = $1; split($3, a, "."); from = a[1] "." a[2] "." a[3] "." a[4]; port = a[5]
        len = $NF
        if (from == srv) { if (port != 69) { sent++; last_srv = t; if (len > 100) last_data = t } }
        else { last_us = t; if (!first) first = t; ours++ } }
      END {
        if (!first) { printf "%s exit %s after %d ms: nothing of it reached the server\n", name, rc, ms; print "kind: lost" > "/dev/stderr"; exit }
        if (!sent) kind = "no answer"
        else if (last_us - last_srv >= 2) kind = "the server gave up"
        else if (last_us - last_srv <= 0.5) kind = "we gave up"
        else kind = "both went quiet"
        printf "%s exit %s after %d ms: %s (server: %d datagrams, last %.2f s in, last data %.2f s in; ours: %d, last %.2f s in)\n",
          name, rc, ms, kind, sent, last_srv - first, last_data ? last_data - first : -1, ours, last_us - first
        print "kind: " kind > "/dev/stderr"
      }'
done 2> >(sort | uniq -c | sed 's/^/  /' >&2)
