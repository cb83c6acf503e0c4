# Shared part of the fake host tools (sourced, POSIX sh). See ../README.md.
#   fake_main TOOL "$@"   records the call, then answers from a scenario file
#                         or, when there is none, calls fake_default "$@".

fake_key() {
    # Arguments joined by "_", every byte outside [A-Za-z0-9.-] made "_".
    printf '%s' "$*" | tr ' ' '_' | tr -c 'A-Za-z0-9.-' '_'
}

fake_record() {
    [ -n "${KAV_FAKE_DIR:-}" ] || return 0
    {
        if [ $# -gt 0 ]; then
            printf '%s' "$1"
            shift
            for a in "$@"; do printf '\t%s' "$a"; done
        fi
        printf '\n'
    } >> "$KAV_FAKE_DIR/$FAKE_TOOL.calls"
}

# Prints the scenario base path for the longest argument prefix that has a
# scenario file, or nothing.
fake_scenario() {
    [ -n "${KAV_FAKE_DIR:-}" ] || return 0
    best=""
    if fake_has "$KAV_FAKE_DIR/$FAKE_TOOL"; then best="$KAV_FAKE_DIR/$FAKE_TOOL"; fi
    prefix=""
    n=0
    for a in "$@"; do
        n=$((n + 1))
        if [ $n -eq 1 ]; then prefix="$a"; else prefix="$prefix $a"; fi
        base="$KAV_FAKE_DIR/$FAKE_TOOL@$(fake_key "$prefix")"
        if fake_has "$base"; then best="$base"; fi
    done
    printf '%s' "$best"
}

fake_has() {
    [ -e "$1.out" ] || [ -e "$1.err" ] || [ -e "$1.rc" ] || [ -e "$1.sleep" ]
}

fake_answer() {
    base="$1"
    if [ -e "$base.sleep" ]; then sleep "$(cat "$base.sleep")"; fi
    if [ -e "$base.out" ]; then cat "$base.out"; fi
    if [ -e "$base.err" ]; then cat "$base.err" >&2; fi
    rc=0
    if [ -e "$base.rc" ]; then rc=$(cat "$base.rc"); fi
    exit "$rc"
}

fake_main() {
    FAKE_TOOL="$1"
    shift
    fake_record "$@"
    scenario=$(fake_scenario "$@")
    if [ -n "$scenario" ]; then fake_answer "$scenario"; fi
    fake_default "$@"
}
