#!/usr/bin/env bash
# Installs Debian's clang and its sanitizer runtimes, needed only by the
# ThreadSanitizer and fuzzing builds (scripts/tsan.sh, scripts/fuzz.sh).
set -euo pipefail
exec bash "$(dirname "$0")/install-deps.sh" clang libclang-rt-14-dev
