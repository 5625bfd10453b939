#!/usr/bin/env bash
# Usage: compressed_corpus.sh SIFTA CORPUS_FOLDER
#
# Compresses every capture file of the folder in one of gzip, zstd, lz4, xz
# and bzip2 (in turn, file by file) and requires sifta to print for the
# compressed file exactly what it prints for the file itself: standard
# output, standard error (with the compressed file's name in place of the
# file's) and exit status, with -a -x (every packet shown as hex rows) and
# with -a -e --json. Half the files are read as -I FILE, the others from a
# pipe as -I -, against the plain file through the same pipe.
#
# Exits 77 (skipped) when the folder or a compressor is absent.
set -uo pipefail
sifta=${1:?usage: compressed_corpus.sh SIFTA CORPUS_FOLDER}
corpus=${2:?usage: compressed_corpus.sh SIFTA CORPUS_FOLDER}
if [ ! -d "$corpus" ]; then
    echo "public corpus not found at $corpus: skipped"
    exit 77
fi
compressors=("gzip -c" "zstd -q -c" "lz4 -q -c" "xz -c" "bzip2 -c")
for compressor in "${compressors[@]}"; do
    if ! command -v "${compressor%% *}" >/dev/null; then
        echo "${compressor%% *} not found: skipped"
        exit 77
    fi
done

export LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What a run prints, its status last.
run_sifta() {
    local input=$1
    shift
    if [ "$input" = - ]; then
        local file=$1
        shift
        cat "$file" | timeout 60 "$sifta" -I - "$@" 2>&1
    else
        timeout 60 "$sifta" -I "$input" "$@" 2>&1 </dev/null
    fi
    echo "status $?"
}

failures=0
count=0
index=0
while IFS= read -r -d '' file; do
    compressor=${compressors[$((index % ${#compressors[@]}))]}
    packed="$work/packed"
    $compressor <"$file" >"$packed"
    for mode in hex json; do
        case $mode in
        hex) args=(-a -q -x '') ;;
        json) args=(-a -e --json '') ;;
        esac
        if [ $((index % 2)) -eq 0 ]; then
            expected=$(run_sifta "$file" "${args[@]}")
            got=$(run_sifta "$packed" "${args[@]}")
            got=${got//"$packed"/"$file"}
        else
            expected=$(run_sifta - "$file" "${args[@]}")
            got=$(run_sifta - "$packed" "${args[@]}")
        fi
        count=$((count + 1))
        if [ "$expected" != "$got" ]; then
            failures=$((failures + 1))
            echo "differs: ${compressor%% *} $mode $file"
            diff <(printf '%s\n' "$expected") <(printf '%s\n' "$got") | head -5
        fi
    done
    index=$((index + 1))
done < <(find "$corpus" -maxdepth 1 -type f -print0 | sort -z)

echo "compressed corpus: $index files, $count runs, $failures differ"
[ "$failures" -eq 0 ]
