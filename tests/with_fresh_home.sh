#!/bin/sh
# Runs one test process with HOME set to a fresh temporary folder, removed afterwards.
home=$(mktemp -d "${TMPDIR:-/tmp}/qv-test-home.XXXXXX") || exit 1
HOME=$home "$@"
status=$?
rm -rf "$home"
exit $status
