#!/usr/bin/env bash
# scripts/demo against a stand-in cmake: the demo shows the build's progress, passes QV_JOBS on
# as the job count, and when configuring or building fails it shows the compiler's (or CMake's)
# error and stops with a failure instead of running qvrun. The demo runs from a copy of the
# scripts folder, so nothing is written into the source tree.
# Usage: demo_shows_build_errors.sh <source folder>
set -uo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-demo-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$source_dir/scripts/demo" "$work/repo/scripts/demo"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/setup"
chmod +x "$work/repo/scripts/setup"

# The stand-in: configuring succeeds unless FAIL_CONFIGURE is set; building prints Ninja's
# progress and a compiler error and fails.
cat >"$work/bin/cmake" <<'EOS'
#!/bin/sh
echo "cmake $*" >>"$CALLS"
if [ "$1" = "--preset" ]; then
    if [ -n "${FAIL_CONFIGURE:-}" ]; then
        echo "CMake Error at CMakeLists.txt:7 (find_package): Could not find nlohmann_json"
        exit 1
    fi
    exit 0
fi
echo "[1/3] Building CXX object host/qvrun_main.cpp.o"
echo "[2/3] Building CXX object host/qvrun_run.cpp.o"
echo "FAILED: host/qvrun_run.cpp.o"
echo "/usr/bin/c++ -c host/qvrun_run.cpp"
echo "host/qvrun_run.cpp:3:5: error: 'frobnicate' was not declared in this scope"
echo "ninja: build stopped: subcommand failed."
exit 1
EOS
chmod +x "$work/bin/cmake"

source "$(dirname "$0")/expect.sh"

export CALLS="$work/calls"
output=$(PATH="$work/bin:$PATH" QV_JOBS=3 "$work/repo/scripts/demo" 2>&1)
status=$?
echo "$output"
expect "the demo fails when the build fails" test "$status" -ne 0
expect "progress is shown" grep -qF "[2/3] Building CXX object host/qvrun_run.cpp.o" <<<"$output"
expect "the compiler's error is shown" \
    grep -qF "host/qvrun_run.cpp:3:5: error: 'frobnicate' was not declared" <<<"$output"
expect "the failing step is named" grep -qF "FAILED: host/qvrun_run.cpp.o" <<<"$output"
expect "QV_JOBS caps the jobs" grep -qE -- "--build --preset release -j 3( |$)" "$CALLS"
expect "qvrun does not run after a failed build" \
    test -z "$(grep -F "qvrun devices" <<<"$output")"

output=$(PATH="$work/bin:$PATH" FAIL_CONFIGURE=1 "$work/repo/scripts/demo" 2>&1)
status=$?
echo "$output"
expect "the demo fails when configuring fails" test "$status" -ne 0
expect "CMake's error is shown" grep -qF "Could not find nlohmann_json" <<<"$output"
expect "nothing is built after a failed configure" test "$(grep -c -- '--build' "$CALLS")" -eq 1

exit $((failures > 0))
