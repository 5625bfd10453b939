#!/usr/bin/env bash
# Usage: read_corpus.sh SIFTA CORPUS_FOLDER
#
# Runs sifta -q -I FILE over every file of the folder in eight ways: text
# rows, hex rows (-x), a pattern (-i 'http|get|[0-9]{3}') and all traffic
# (-a -x), each without filter words and with "tcp or udp or icmp"; and
# twice more to count the packets it decodes (-e, every packet shown),
# without and with -a. Every run must end with status 0 and
# nothing on standard error, or with status 255 and exactly one line on
# standard error: "fatal: unsupported interface type NAME (N)" (a link type
# sifta does not read; without -a followed by "sifta: -a reads this link type"
# when -a reads it) or "sifta: FILE: cut inside a record after N packets" (a file cut
# short). With the
# filter words, a link type that libpcap cannot filter on stops the run
# earlier, when the filter is compiled: there the one line may also be
# "pcap compile: ... link-layer type filtering not implemented (filter: ...)" (all such
# link types are ones sifta does not read). Anything
# else fails: a sanitizer report (the sanitizer build exits with status 86 and
# prints it), a crash, a hang (status 124 after a minute), other messages.
#
# Exits 77 (skipped) when the folder is absent.
set -uo pipefail
sifta=${1:?usage: read_corpus.sh SIFTA CORPUS_FOLDER}
corpus=${2:?usage: read_corpus.sh SIFTA CORPUS_FOLDER}
if [ ! -d "$corpus" ]; then
    echo "public corpus not found at $corpus: skipped"
    exit 77
fi

export LC_ALL=C
# In the sanitizer build: stop at the first report with a status of its own,
# not with the abort that would look like any other crash.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=86"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=0:print_stacktrace=1:exitcode=86"
export LSAN_OPTIONS="exitcode=86"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: prints "STATUS VERDICT MODE FILE PACKETS" where VERDICT is ok or
# bad and PACKETS the header lines of the report.
run_one() {
    local sifta=$1 work=$2 file=$3 mode=$4
    local args=() filter=()
    case "$mode" in
    text | text+filter) args=(-q -I "$file" '') ;;
    hex | hex+filter) args=(-q -x -I "$file" '') ;;
    pattern | pattern+filter) args=(-q -i -I "$file" 'http|get|[0-9]{3}') ;;
    all | all+filter) args=(-a -q -x -I "$file" '') ;;
    count) args=(-q -e -I "$file" '') ;;
    count-all) args=(-a -q -e -I "$file" '') ;;
    esac
    case "$mode" in *+filter) filter=(tcp or udp or icmp) ;; esac
    local err packets=0
    err=$(mktemp "$work/err.XXXXXX")
    if [ "${mode#count}" != "$mode" ]; then
        timeout 60 "$sifta" "${args[@]}" 2>"$err" </dev/null >"$err.out"
    else
        timeout 60 "$sifta" "${args[@]}" "${filter[@]}" >/dev/null 2>"$err" </dev/null
    fi
    local status=$?
    if [ -f "$err.out" ]; then
        packets=$(grep -acE '^[TUI] ' "$err.out")
        rm -f "$err.out"
    fi
    local verdict=bad lines
    # The hint that -a reads the link type, without -a, stands on a line of
    # its own after the complaint.
    if [ "${mode#all}" = "$mode" ] && [ "${mode#count-all}" = "$mode" ] &&
        [ "$(sed -n 2p "$err")" = "sifta: -a reads this link type" ] &&
        grep -qxE 'fatal: unsupported interface type [A-Z0-9_]+ \([0-9]+\)' <(head -n 1 "$err"); then
        sed -i 2d "$err"
    fi
    lines=$(wc -l <"$err")
    if [ "$status" -eq 0 ] && [ ! -s "$err" ]; then
        verdict=ok
    elif [ "$status" -eq 255 ] && [ "$lines" -eq 1 ] &&
        { grep -qxE 'fatal: unsupported interface type ([A-Z0-9_]+ \([0-9]+\)|[0-9]+)' "$err" ||
            grep -qxE "sifta: .*: cut inside a record after [0-9]+ packets?" "$err" ||
            { [ ${#filter[@]} -ne 0 ] &&
                grep -qx 'pcap compile: .* link-layer type filtering not implemented (filter: tcp or udp or icmp)' "$err"; }; }; then
        verdict=ok
    fi
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|Leak|Undefined)' "$err"; then
        verdict=report
    fi
    if [ "$verdict" = ok ]; then
        rm -f "$err"
    else
        mv "$err" "$work/failed.$(basename "$file").$mode"
    fi
    printf '%s %s %s %s %s\n' "$status" "$verdict" "$mode" "$file" "$packets"
}
export -f run_one

files=$(find "$corpus" -maxdepth 1 -type f | wc -l)
find "$corpus" -maxdepth 1 -type f -print0 | sort -z |
    while IFS= read -r -d '' file; do
        for mode in text text+filter hex hex+filter pattern pattern+filter all all+filter count count-all; do
            printf '%s\0%s\0' "$file" "$mode"
        done
    done >"$work/jobs"
# shellcheck disable=SC2016 # "$0".."$3" belong to the inner shell
xargs -0 -n 2 -P "$(nproc)" bash -c 'run_one "$0" "$1" "$2" "$3"' "$sifta" "$work" \
    <"$work/jobs" >"$work/results"

runs=$(wc -l <"$work/results")
bad=$(awk '$2 != "ok"' "$work/results" | wc -l)
reports=$(awk '$2 == "report"' "$work/results" | wc -l)
statuses=$(awk '{ print $1 }' "$work/results" | sort -n | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')

if [ "$bad" -ne 0 ]; then
    echo "runs that did not end cleanly:"
    awk '$2 != "ok"' "$work/results" | sort -k4 | head -n 40
    find "$work" -name 'failed.*' | sort | head -n 5 | while read -r failed; do
        echo "--- standard error of ${failed##*/failed.}:"
        head -n 20 "$failed"
    done
fi
echo "files read: $files, runs: $runs, statuses: $statuses, not clean: $bad, sanitizer reports: $reports"
# What -a adds: files with at least one decoded packet, and packets.
awk '$3 == "count" || $3 == "count-all" {
         n = $NF; packets[$3] += n; if (n > 0) { with[$3]++ }
     }
     END {
         printf "decoded without -a: %d files, %d packets; with -a: %d files, %d packets (+%d files, +%d packets)\n",
             with["count"], packets["count"], with["count-all"], packets["count-all"],
             with["count-all"] - with["count"], packets["count-all"] - packets["count"]
     }' "$work/results"
[ "$runs" -eq $((files * 10)) ] || { echo "expected $((files * 10)) runs"; exit 1; }
[ "$bad" -eq 0 ]
