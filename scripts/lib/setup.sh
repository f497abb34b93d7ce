# Shared by scripts/test and scripts/demo: install the Debian packages the
# project needs (only when one is missing) and build into $BUILD_DIR.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT_DIR/build}
JOBS=${JOBS:-$(nproc)}

kova_install_packages() {
	local missing=()
	local pkg
	while read -r pkg; do
		[[ -z "$pkg" || "$pkg" == \#* ]] && continue
		if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
			missing+=("$pkg")
		fi
	done <"$ROOT_DIR/scripts/packages.txt"
	if ((${#missing[@]})); then
		echo "[setup] installing: ${missing[*]}"
		local sudo=()
		[[ $(id -u) -ne 0 ]] && sudo=(sudo)
		"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null
		"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
	fi
}

# kova_build [<target>...]: configures and builds the targets, or everything without any.
kova_build() {
	cmake -S "$ROOT_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	local targets=() target
	for target in "$@"; do
		targets+=(--target "$target")
	done
	cmake --build "$BUILD_DIR" -j "$JOBS" "${targets[@]}"
}

# kova_allowed_cpus: the CPUs this shell may run on, one per line, lowest first.
kova_allowed_cpus() {
	local list part
	list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$BASHPID/status")
	local IFS=,
	for part in $list; do
		if [[ "$part" == *-* ]]; then
			seq "${part%-*}" "${part#*-}"
		else
			echo "$part"
		fi
	done
}

# kova_ctest <build dir> [ctest arguments...]: runs the tests, $JOBS at a time, under the
# command of kova_ctest_prefix if set. The cases that only wait out a time limit take no
# processor (tests/cpu_slots.cmake) and run beside them, up to 4 more. A case that pins threads
# takes cores of its own: one "cores" resource per CPU this shell may run on, which the case finds
# in its environment (tests/support/test_cores.hpp).
kova_ctest_prefix=()
kova_ctest() {
	local dir
	dir=$(cd "$1" && pwd)
	shift
	local cores=() cpu
	while read -r cpu; do
		cores+=("{\"id\": \"$cpu\", \"slots\": 1}")
	done < <(kova_allowed_cpus)
	local IFS=,
	printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %d}], "cores": [%s]}]}\n' \
		"$JOBS" "${cores[*]}" >"$dir/cpu_slots.json"
	unset IFS
	(cd "$dir" && KOVA_TEST_CORE_COUNT=${#cores[@]} "${kova_ctest_prefix[@]}" ctest --output-on-failure \
		-j "$((JOBS + 4))" --resource-spec-file "$dir/cpu_slots.json" --timeout 600 "$@")
}
