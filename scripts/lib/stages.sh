# Times the stages of a script and prints them in a table when the script ends, also when a stage
# fails (the stage then shows as FAILED with its status, and the script's status stays). Source it,
# then either wrap a stage that the rest needs in kova_stage_begin <name> ... kova_stage_end (a
# failure there ends the script), or run one that the rest does not need with
# kova_stage_run <name> <command...>: its failure is recorded, the script goes on, and
# kova_stages_finish then ends it with status 1.
kova_stage_names=()
kova_stage_times=()
kova_stage_results=()
kova_stage_current=""
kova_stage_started=0
kova_stages_started=$SECONDS
kova_stages_failed=0
kova_stages_tag=${kova_stages_tag:-stages}

kova_stage_begin() {
	kova_stage_current=$1
	kova_stage_started=$SECONDS
}

kova_stage_record() {
	kova_stage_names+=("$kova_stage_current")
	kova_stage_times+=($((SECONDS - kova_stage_started)))
	kova_stage_results+=("$1")
	kova_stage_current=""
}

kova_stage_end() {
	kova_stage_record ok
}

# kova_stage_run <name> <command...>: runs the command as a stage of its own, in a subshell so that
# its `set -e` or `exit` ends only the stage.
kova_stage_run() {
	local name=$1 status=0
	shift
	kova_stage_begin "$name"
	("$@") || status=$?
	if ((status)); then
		kova_stage_record "FAILED ($status)"
		kova_stages_failed=$((kova_stages_failed + 1))
		echo "[$kova_stages_tag] stage $name FAILED with status $status; going on with the others"
	else
		kova_stage_end
	fi
}

# kova_stages_finish <message when all passed>: ends the script, with status 1 when a stage failed.
kova_stages_finish() {
	if ((kova_stages_failed)); then
		echo "[$kova_stages_tag] $kova_stages_failed stage(s) FAILED"
		exit 1
	fi
	echo "[$kova_stages_tag] $1"
	exit 0
}

kova_stages_report() {
	local status=$1 i
	if [[ -n "$kova_stage_current" ]]; then
		kova_stage_record "FAILED ($status)"
	fi
	echo "[$kova_stages_tag] stage times:"
	for i in "${!kova_stage_names[@]}"; do
		printf '[%s]   %-32s %6ss  %s\n' "$kova_stages_tag" "${kova_stage_names[$i]}" "${kova_stage_times[$i]}" \
			"${kova_stage_results[$i]}"
	done
	printf '[%s]   %-32s %6ss\n' "$kova_stages_tag" total $((SECONDS - kova_stages_started))
}

trap 'kova_stages_report $?' EXIT
