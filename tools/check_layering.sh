#!/usr/bin/env bash
# The floors of the code base, checked on the project's own includes:
#
#   utils <- module <- geom <- roi <- pattern     (each over the ones before)
#   utils <- quib                                 (the vision toolkit)
#   the host SDK (include/mrbase/) over utils; the plug-in over the library
#   families and the SDK
#   host over the host SDK and utils; tools over the library
#   cli (host/cli*: what the command-line programs share) over utils, used
#   by the host and the tools; of the libraries outside the project it uses,
#   as the host does, OpenCV and Qt (Core, Gui), and zlib: the tools link
#   them through it (no check here covers libraries outside the project)
#
# It fails when an include reaches a family its includer may not depend on,
# or when a header under src/ (a family's private header) is included from
# outside its family. Tests and benchmarks may include anything. It also
# fails when a source of the library, the plug-in, the host or the tools does
# not include mrcore.h first, or one of their headers includes OpenCV before
# it (see there).
#
# A file's family follows from its path: src/<dir>/ is family <dir> (src/peak
# belongs to pattern), sources and headers in src/ and include/ by the name
# prefixes that src/CMakeLists.txt gives each family. A new public header
# whose name matches no prefix makes the check fail until it is named here.
#
# usage: check_layering.sh [SOURCE_ROOT]
set -euo pipefail
status=0
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

dirs=(src include plugin host tools bench tests)
{
  # Every project header, for resolving include names.
  find "${dirs[@]}" -name '*.h' -printf 'H %p\n'
  # Every quoted include: file, line, name.
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' --include='*.cpp' --include='*.h' "${dirs[@]}" |
    sed -E 's/^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/I \1 \2 \3/'
} | awk '
function base(p) { sub(/.*\//, "", p); return p }
function dir(p) { if (p !~ /\//) return "."; sub(/\/[^\/]*$/, "", p); return p }

# The family of a project file from its path; "" when none is known.
function family(p,   b, d) {
  if (p ~ /^tests\//) return "tests"
  if (p ~ /^bench\//) return "bench"
  if (p ~ /^tools\//) return "tools"
  if (p ~ /^host\/cli[^\/]*$/) return "cli"
  if (p ~ /^host\//) return "host"
  if (p ~ /^plugin\//) return "plugin"
  if (p ~ /^include\/mrbase\//) return "sdk"
  if (p ~ /^src\/[^\/]+\//) {
    d = p; sub(/^src\//, "", d); sub(/\/.*/, "", d)
    return d == "peak" ? "pattern" : d
  }
  b = base(p)
  if (b ~ /^(mrcore|mrreport|mrintconv|mrguard|mrparallel|cvutils|cvdrawutils|cv[a-z]+|localextrema|autothreshold|geomhelpers|indexsort|storagescan)([._]|$)/) return "utils"
  if (b ~ /^(brakkenmodule|rwmutex)([._]|$)/) return "module"
  if (b ~ /^(geom[a-z]*|kdtree|rotcaliper|transsolver|approxpolyvsv)([._]|$)/) return "geom"
  if (b ~ /^(detectroi|roishapes)([._]|$)/) return "roi"
  if (b ~ /^quib/) return "quib"
  if (b ~ /^(peak|edgepeaks|keypeaks|simdquad|patterndetector)/) return "pattern"
  return ""
}

# The families each family may include from.
BEGIN {
  allow["utils"] = " utils "
  allow["module"] = " utils module "
  allow["geom"] = " utils module geom "
  allow["roi"] = " utils module geom roi "
  allow["pattern"] = " utils module geom roi pattern "
  allow["quib"] = " utils quib "
  allow["sdk"] = " utils sdk "
  allow["plugin"] = " utils module geom roi pattern quib sdk plugin "
  allow["cli"] = " utils cli "
  allow["host"] = " utils sdk cli host "
  allow["tools"] = " utils module geom roi pattern quib cli tools "
  bad = 0
}

$1 == "H" {
  path = $2
  if (path ~ /^(src|include)\// && family(path) == "") {
    printf "%s: no family known for this header; name it in tools/check_layering.sh\n", path
    bad = 1
  }
  b = base(path)
  if (b in byName) byName[b] = byName[b] " " path
  else byName[b] = path
  isHeader[path] = 1
  next
}

$1 == "I" {
  file = $2; line = $3; name = $4
  # Resolve as the compiler would: beside the includer, then a unique
  # header of that name anywhere in the tree (include folders), then a
  # path under include/.
  target = ""
  if ((dir(file) "/" name) in isHeader) target = dir(file) "/" name
  else if (("include/" name) in isHeader) target = "include/" name
  else if (name !~ /\// && (name in byName) && byName[name] !~ / /) target = byName[name]
  if (target == "") next  # not ours (or ambiguous between test helpers)
  from = family(file); to = family(target)
  if (from == "" || to == "" || from == "tests" || from == "bench") next
  if (index(allow[from], " " to " ") == 0) {
    printf "%s:%s: %s (family %s) may not include %s (family %s)\n", file, line, file, from, target, to
    bad = 1
  } else if (target ~ /^src\// && from != to) {
    printf "%s:%s: %s is private to family %s\n", file, line, target, to
    bad = 1
  }
}

END { exit bad }
' || status=1

# mrcore.h first in every source outside the tests and benchmarks ...
for f in $(find src plugin host tools -name '*.cpp' | sort); do
  first=$(grep -m1 -E '^[[:space:]]*#[[:space:]]*include' "$f" || true)
  if ! [[ $first =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"mrcore\.h\" ]]; then
    echo "$f: the first include is not \"mrcore.h\" but: $first"
    status=1
  fi
done
# ... and before any OpenCV header in every header outside them.
for f in $(find include src plugin host tools -name '*.h' ! -name mrcore.h | sort); do
  if ! awk '/^[[:space:]]*#[[:space:]]*include/ {
         if ($0 ~ /"mrcore\.h"/) exit 0
         if ($0 ~ /<opencv2\//) exit 1
       }' "$f"; then
    echo "$f: includes OpenCV before \"mrcore.h\""
    status=1
  fi
done
exit $status
