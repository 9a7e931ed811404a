#!/usr/bin/env bash
# Runs the road of README.md (the block between "road:begin" and "road:end")
# against `scripts/run --no-build` in a throwaway HOME: every command must
# succeed, and a line ending in "# → TEXT" must print exactly TEXT.
# Usage: road_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$1
build=$2
home=$(mktemp -d /tmp/ormavel-readme-XXXXXX)
export HOME=$home
run_out="$home/run.out"

env -u DISPLAY -u WAYLAND_DISPLAY ORMAVEL_BUILD_DIR="$build" ORMAVEL_RUN_NO_LINK=1 bash "$root/scripts/run" --no-build > "$run_out" 2>&1 &
run_pid=$!
cleanup() {
  kill -TERM "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

run_dir=""
for _ in $(seq 600); do
  run_dir=$(sed -n 's/^Run folder: *//p' "$run_out")
  [ -n "$run_dir" ] && break
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$run_dir" ]; then
  echo "scripts/run did not start:" >&2
  cat "$run_out" >&2
  exit 1
fi

# The README's block, with its env.sh taken from this run and every "# →" line checked.
python3 - "$root/README.md" "$run_dir/env.sh" > "$home/road.sh" <<'PY'
import re, shlex, sys
text = open(sys.argv[1], encoding="utf-8").read()
block = text.split("<!-- road:begin -->", 1)[1].split("<!-- road:end -->", 1)[0]
lines = block.strip().splitlines()
assert lines[0].startswith("```") and lines[-1] == "```", "the road is one fenced block"
print("set -euo pipefail")
for line in lines[1:-1]:
    line = line.replace("/tmp/ormavel-run-latest/env.sh", sys.argv[2])
    checked = re.match(r"^(.*\S)\s+# → (.*)$", line)
    if not checked:
        print(line)
        continue
    command, want = checked.groups()
    print(f"got=$({command})")
    print(f'[ "$got" = {shlex.quote(want)} ] || '
          f'{{ echo "README road: {shlex.quote(command)}" >&2; echo "printed: $got, the README says: "{shlex.quote(want)} >&2; exit 1; }}')
PY
if ! bash "$home/road.sh"; then
  echo "---- scripts/run" >&2
  cat "$run_out" >&2
  echo "---- daemon log" >&2
  cat "$run_dir/data/ormavel-daemon.log" >&2 || true
  exit 1
fi
echo "README road: every command ran as the README says"
