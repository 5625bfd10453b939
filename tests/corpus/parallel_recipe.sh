#!/usr/bin/env bash
# Usage: parallel_recipe.sh SIFTA CORPUS_FOLDER
#
# The README's recipe for sharding by file with GNU parallel, in its local
# form, over the public corpus: `parallel --keep-order` running one
# `sifta -q -I FILE` per file must write exactly what sifta's own many-file
# run over the same files writes, for text rows, hex rows and a pattern.
# The ssh form runs too, with a stand-in for ssh that runs the remote
# command here (so that parallel's quoting for the remote shell is what is
# tested, with two "hosts"). The files are those that sifta reads to their end without a complaint
# (a many-file run stops at the first error, one process per file does
# not). Exits 77 (skipped) when the corpus or parallel is absent.
set -uo pipefail
sifta=${1:?usage: parallel_recipe.sh SIFTA CORPUS_FOLDER}
corpus=${2:?usage: parallel_recipe.sh SIFTA CORPUS_FOLDER}
if [ ! -d "$corpus" ]; then
    echo "public corpus not found at $corpus: skipped"
    exit 77
fi
if ! command -v parallel >/dev/null 2>&1; then
    echo "GNU parallel not installed: skipped"
    exit 77
fi
export LC_ALL=C
corpus=$(cd "$corpus" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
for file in "$corpus"/*; do
    [ -f "$file" ] || continue
    if "$sifta" -q -I "$file" >/dev/null 2>"$work/err" && [ ! -s "$work/err" ]; then
        ln -s "$file" "$work/files/$(basename "$file")"
    fi
done
count=$(find "$work/files" -type l | wc -l)
if [ "$count" -lt 2 ]; then
    echo "fewer than two readable files in $corpus"
    exit 1
fi
# ssh HOST [-- ] COMMAND: the options and the host dropped, the command run
# by a shell here, as sshd would run it there. sshd sets SHELL to the login
# shell, and parallel's remote wrapper runs the job with $SHELL, so the
# stand-in sets it too: a test runner's environment may not have it.
cat >"$work/ssh" <<'SSH'
#!/usr/bin/env bash
while [ $# -gt 0 ]; do case "$1" in -l | -p | -o) shift 2 ;; -*) shift ;; *) break ;; esac; done
shift
[ "${1:-}" = "--" ] && shift
export SHELL=/bin/bash
exec bash -c "$*"
SSH
chmod +x "$work/ssh"
status=0
for index in 0 1 2 3; do
    remote=()
    case $index in
    0) mode=() ;;
    1) mode=(-x) ;;
    2) mode=(-i 'http|get|[0-9][0-9][0-9]') ;;
    3)
        mode=(-i 'http|get|[0-9][0-9][0-9]')
        remote=(--ssh "$work/ssh" --sshlogin 2/first,2/second)
        ;;
    esac
    "$sifta" -q -j 4 -I "$work/files" "${mode[@]}" >"$work/own" 2>"$work/own.err"
    own_status=$?
    # The recipe: one sifta per file, four at a time, output in file order.
    printf '%s\n' "$work/files"/* |
        parallel --keep-order -j 4 "${remote[@]}" -q "$sifta" -q -I {} "${mode[@]}" >"$work/recipe" 2>"$work/recipe.err"
    recipe_status=$?
    if [ "$own_status" -ne 0 ] || [ "$recipe_status" -ne 0 ] || [ -s "$work/own.err" ] ||
        [ -s "$work/recipe.err" ] || ! cmp -s "$work/own" "$work/recipe"; then
        echo "mode '${mode[*]}': sifta's own run (status $own_status) and the recipe" \
            "(status $recipe_status) differ"
        cmp "$work/own" "$work/recipe" | head -n 3
        head -n 3 "$work/own.err" "$work/recipe.err"
        status=1
    else
        echo "mode '${mode[*]}'${remote:+ over ssh}: $count files, $(wc -c <"$work/own") bytes, the same"
    fi
done
exit $status
