#!/usr/bin/env bash
# Installs what is missing, builds the Release tree and runs valve-host on a
# bundled sample hub, printing the run's JSON result. An optional argument
# names another task file; OUT_IMAGE names the annotated image to write.
# Standard output holds the run's JSON only; each stage (packages, configure,
# build with its progress, run) is told on standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
say() { echo "run-sample: $*" >&2; }
say "checking the packages the build needs"
bash "$root/scripts/install-deps.sh"
export BUILD_DIR=${BUILD_DIR:-$root/build}
TARGETS="valveplugin valve-host" bash "$root/scripts/build.sh" >&2
task=${1:-$root/samples/moto/hub.json}
out=${OUT_IMAGE:-$BUILD_DIR/sample-result.png}
say "running $task"
status=0
"$BUILD_DIR/bin/valve-host" run "$task" --out-image "$out" || status=$?
truth=${task%.json}.truth.json
if [ -f "$truth" ]; then
  echo "true valve angle: $(sed -n 's/.*"angle": *\([-0-9.]*\).*/\1/p' "$truth")" >&2
fi
[ "$status" -eq 0 ] && echo "annotated image: $out" >&2
exit "$status"
