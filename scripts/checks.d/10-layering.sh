#!/usr/bin/env bash
# Every include under src/ stays within its file's target and the targets that
# target builds on (src/subsystems.cmake). The build already fails on calls that
# cross the layers the wrong way; this also catches what a header alone brings in
# (types, inline functions, templates). An include names the file the compiler
# takes: "x" the one next to the including file if there is one, else src/x, as
# <x> is. Also: every glob of src/subsystems.cmake matches a file, and the
# README's layout table is the one src/subsystems.cmake gives.
set -euo pipefail
ROOT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
SRC="$ROOT_DIR/src"

if ! layers=$(cmake -P "$ROOT_DIR/scripts/lib/layers.cmake" 2>&1); then
	echo "$layers"
	echo "[layering] FAILED: src/subsystems.cmake could not be read (above)"
	exit 1
fi
declare -A owner uses
unmatched=()
rows=()
while read -r kind rest; do
	case "$kind" in
	file) owner[${rest% *}]=${rest##* } ;;
	uses) uses[${rest%% *}]=" ${rest#* } " ;;
	unmatched) unmatched+=("$rest") ;;
	row) rows+=("$rest") ;;
	esac
done <<<"$layers"

# REPLY: the path with "." and "dir/.." taken out ("../" stays where it leaves src/).
normalize() {
	local part
	local -a parts out=()
	IFS=/ read -ra parts <<<"$1"
	for part in "${parts[@]}"; do
		case "$part" in
		'' | .) ;;
		..)
			if ((${#out[@]})) && [[ "${out[-1]}" != .. ]]; then
				unset 'out[-1]'
			else
				out+=(..)
			fi
			;;
		*) out+=("$part") ;;
		esac
	done
	local IFS=/
	REPLY="${out[*]}"
}

# REPLY: the path below src/ that src/$1 names, also when it leaves src/ and comes
# back ("../../src/x" from a folder of src/); empty for a file outside src/.
resolve() {
	normalize "$SRC/$1"
	REPLY=/$REPLY
	if [[ "$REPLY" == "$SRC"/* && -f "$REPLY" ]]; then
		REPLY=${REPLY#"$SRC"/}
	else
		REPLY=
	fi
}

failures=0
for file in "${!owner[@]}"; do
	from=${owner[$file]}
	dir=$(dirname "$file")
	while IFS= read -r line; do
		included=${line:1}
		target=
		if [[ "${line:0:1}" == '"' && -f "$SRC/$dir/$included" ]]; then
			resolve "$dir/$included"
			target=$REPLY
		elif [[ -f "$SRC/$included" ]]; then
			resolve "$included"
			target=$REPLY
		fi
		if [[ -z "$target" || -z "${owner[$target]:-}" ]]; then
			continue # not a file of src/
		fi
		to=${owner[$target]}
		if [[ "${uses[$from]}" != *" $to "* ]]; then
			echo "[layering] src/$file ($from) includes $target ($to), which $from does not build on"
			failures=$((failures + 1))
		fi
	done < <(sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\("[^"]*\)".*/\1/p' \
		-e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\(<[^>]*\)>.*/\1/p' "$SRC/$file")
done

for pattern in "${unmatched[@]}"; do
	echo "[layering] src/subsystems.cmake: the glob ${pattern#* } of ${pattern%% *} matches no file"
	failures=$((failures + 1))
done

readme=$(grep '^| `kova_' "$ROOT_DIR/README.md" || true)
expected=$(printf '%s\n' "${rows[@]}")
if [[ "$readme" != "$expected" ]]; then
	echo "[layering] README.md's layout table differs from src/subsystems.cmake; it should read:"
	echo "| target | what | builds on |"
	echo "| --- | --- | --- |"
	echo "$expected"
	failures=$((failures + 1))
fi

if ((failures)); then
	echo "[layering] FAILED: $failures finding(s) against src/subsystems.cmake"
	exit 1
fi
echo "[layering] passed (${#owner[@]} files, ${#rows[@]} targets)"
