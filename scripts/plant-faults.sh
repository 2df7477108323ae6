#!/usr/bin/env bash
# Plants the faults of scripts/faults/ one at a time in a clone of the
# committed state and says, for each, whether the test command's release stage
# catches it: caught (the build fails or a test fails, with the failing tests
# named), survived, or does not apply (the diff no longer fits the code).
#
#   bash scripts/plant-faults.sh [-j N] [--work DIR] [--list] [FAULT...]
#
# FAULT is a fault's file name without .diff, its number ("07") or part of its
# name ("grain"); without any, every fault runs. The clone and its one build
# folder live in DIR (default build/faults) and are reused, so only what a
# fault touches is rebuilt. Each fault is a diff whose first line, "# ...",
# says what it breaks; git apply skips that line. The faults are read from
# this checkout, so a new one can be tried before it is committed; the code
# they are planted in is always the committed HEAD. A developer's tool, not
# part of the test command. Needs what scripts/deps.sh installs.
set -euo pipefail
# Read whole before it runs: the script may be edited during a long run.
{
repo=$(cd "$(dirname "$0")/.." && pwd)
faults="$repo/scripts/faults"
jobs=3
work="$repo/build/faults"
list=0
wanted=()
while (($#)); do
    case "$1" in
    -j) jobs="$2" && shift ;;
    -j*) jobs="${1#-j}" ;;
    --work) work="$2" && shift ;;
    --list) list=1 ;;
    -h | --help)
        sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    -*) echo "plant-faults: unknown option $1" >&2 && exit 2 ;;
    *) wanted+=("$1") ;;
    esac
    shift
done
work=$(realpath -m "$work")
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "plant-faults: -j needs a positive number" >&2 && exit 2; }

description() { sed -n '1s/^# *//p' "$1"; }

selected=()
for f in "$faults"/*.diff; do
    name=$(basename "$f" .diff)
    if ((${#wanted[@]} == 0)); then
        selected+=("$f")
        continue
    fi
    for w in "${wanted[@]}"; do
        if [[ "$w" =~ ^[0-9]+$ && "${name%%-*}" =~ ^[0-9]+$ ]]; then
            [ $((10#${name%%-*})) -eq $((10#$w)) ] && selected+=("$f") && break
        elif [[ "$name" == *"$w"* ]]; then
            selected+=("$f")
            break
        fi
    done
done
((${#wanted[@]} == 0 || ${#selected[@]} > 0)) || { echo "plant-faults: no fault matches ${wanted[*]}" >&2 && exit 2; }
if ((list)); then
    for f in "${selected[@]}"; do printf '%-34s %s\n' "$(basename "$f" .diff)" "$(description "$f")"; done
    exit 0
fi

bash "$repo/scripts/deps.sh"

# The clone follows the committed HEAD; its build folder is kept.
src="$work/src"
mkdir -p "$work"
head=$(git -C "$repo" rev-parse HEAD)
if [ ! -d "$src/.git" ]; then
    git clone -q --no-checkout "$repo" "$src"
fi
git -C "$src" fetch -q "$repo" "$head"
git -C "$src" checkout -q --force --detach "$head"
git -C "$src" clean -fdq
restore() { git -C "$src" checkout -q --force -- . && git -C "$src" clean -fdq; }
trap restore EXIT

# The release stage as the test command runs it, taken from the clone's own
# scripts/test.sh so the two cannot drift apart.
stage=$(sed -n '/^release() {$/,/^}$/p' "$src/scripts/test.sh")
[ -n "$stage" ] || { echo "plant-faults: no release() in scripts/test.sh" >&2 && exit 1; }
run_stage() {
    (cd "$src" && jobs="$jobs" bash -c "set -o pipefail; mkdir -p build; $stage; release") >"$1" 2>&1
}

# The tests a stage log names as failed; "build failed" without a ctest summary.
failures() {
    if ! grep -qE "tests passed, [0-9]+ tests? failed out of" "$1"; then
        echo "build failed"
        return
    fi
    local named
    named=$(sed -n '/The following tests FAILED:/,$p' "$1" |
        sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) \(([^)]*)\).*$/\1 \2/p' | sed 's/ Failed$//' | paste -sd, - |
        sed 's/,/, /g')
    echo "${named:-the stage failed with no test named; see $1}"
}

log="$work/baseline.log"
echo "==== baseline $(git -C "$src" log -1 --format='%h %s' | cut -c1-70)"
start=$(date +%s)
if ! run_stage "$log"; then
    echo "the unchanged code fails its release stage ($(failures "$log")); see $log" >&2
    exit 1
fi
echo "built and passed in $(($(date +%s) - start)) s"

planted=0
caught=0
survived=0
unfit=0
for f in "${selected[@]}"; do
    name=$(basename "$f" .diff)
    if ! git -C "$src" apply --check "$f" 2>/dev/null; then
        printf '%-34s does not apply\n' "$name"
        unfit=$((unfit + 1))
        continue
    fi
    git -C "$src" apply "$f"
    planted=$((planted + 1))
    log="$work/$name.log"
    start=$(date +%s)
    if run_stage "$log"; then
        printf '%-34s survived  (%s s)  %s\n' "$name" "$(($(date +%s) - start))" "$(description "$f")"
        survived=$((survived + 1))
    else
        printf '%-34s caught    (%s s)  %s\n' "$name" "$(($(date +%s) - start))" "$(failures "$log")"
        caught=$((caught + 1))
    fi
    restore
done
echo "$planted planted, $caught caught, $survived survived, $unfit did not apply"
exit
}
