# The check of the script tests, sourced by each: `expect <description> <command...>` runs the
# command and, when it fails, prints the description and counts the failure in `failures`.
failures=0
expect() {
    local what=$1
    shift
    if ! "$@"; then
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}
