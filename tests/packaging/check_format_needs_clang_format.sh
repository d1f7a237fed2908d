#!/usr/bin/env bash
# scripts/check-format in a scratch repository: without clang-format on the PATH it fails and
# says why (a missing formatter is an incomplete setup, not a passed check); with a stand-in
# clang-format it passes exactly when the formatter accepts the tracked files, and hands it every
# tracked C and C++ file with --dry-run --Werror.
# Usage: check_format_needs_clang_format.sh <source folder>
set -uo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-format-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/repo/src" "$work/tools" "$work/formatter"
cp "$source_dir/scripts/check-format" "$work/repo/scripts/check-format"
printf 'int a;\n' >"$work/repo/src/a.cpp"
printf '#pragma once\n' >"$work/repo/src/b.h"
printf 'not C\n' >"$work/repo/src/notes.txt"
git -C "$work/repo" init -q && git -C "$work/repo" add . || exit 1

# Only what the script needs besides the formatter, so that no clang-format installed on this
# machine is found.
for tool in bash git dirname; do
    ln -s "$(command -v "$tool")" "$work/tools/$tool" || exit 1
done
# The stand-in formatter records its arguments and exits with FORMAT_STATUS.
cat >"$work/formatter/clang-format" <<'EOS'
#!/bin/sh
printf '%s\n' "$@" >"$CALLS"
exit "${FORMAT_STATUS:-0}"
EOS
chmod +x "$work/formatter/clang-format"

source "$(dirname "$0")/expect.sh"

export CALLS="$work/calls"
output=$(PATH="$work/tools" "$work/repo/scripts/check-format" 2>&1)
status=$?
echo "$output"
expect "the check fails without clang-format" test "$status" -ne 0
expect "the missing formatter is named" grep -qF "clang-format not found" <<<"$output"
expect "scripts/setup is pointed to" grep -qF "scripts/setup installs it" <<<"$output"

# One row per formatter verdict: its exit status and the status the check must end with.
for row in "0 0" "1 1"; do
    read -r format_status expected <<<"$row"
    rm -f "$CALLS"
    output=$(PATH="$work/formatter:$work/tools" FORMAT_STATUS=$format_status \
             "$work/repo/scripts/check-format" 2>&1)
    status=$?
    echo "$output"
    expect "formatter status $format_status gives check status $expected" test "$status" -eq "$expected"
    expect "the formatter ran (status $format_status)" test -f "$CALLS"
    expect "--dry-run --Werror given" grep -qxF -- "--dry-run" "$CALLS"
    expect "warnings are errors" grep -qxF -- "--Werror" "$CALLS"
    expect "the tracked source is checked" grep -qxF "src/a.cpp" "$CALLS"
    expect "the tracked header is checked" grep -qxF "src/b.h" "$CALLS"
    expect "other files are not handed over" test -z "$(grep -F notes.txt "$CALLS")"
done

exit $((failures > 0))
