#!/usr/bin/env bash
# Fuzzes the companion protocol's decoders and the kova_bench command line
# (scripts/lib/fuzz-protocol.sh, scripts/lib/fuzz-cli.sh), 60 seconds each. Each
# fuzzer runs on one processor: with two or more, both are built first and then
# fuzz at the same time; each one's output follows when both are done, and either
# failing fails the check.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/setup.sh"

fuzzers=(protocol cli)
if ((JOBS < 2)); then
	for fuzzer in "${fuzzers[@]}"; do
		bash "$ROOT_DIR/scripts/lib/fuzz-$fuzzer.sh"
	done
	exit 0
fi
for fuzzer in "${fuzzers[@]}"; do
	bash "$ROOT_DIR/scripts/lib/fuzz-$fuzzer.sh" build
done
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for fuzzer in "${fuzzers[@]}"; do
	bash "$ROOT_DIR/scripts/lib/fuzz-$fuzzer.sh" run >"$logs/$fuzzer" 2>&1 &
	pids+=($!)
done
status=0
for i in "${!fuzzers[@]}"; do
	wait "${pids[$i]}" || status=1
	cat "$logs/${fuzzers[$i]}"
done
exit "$status"
