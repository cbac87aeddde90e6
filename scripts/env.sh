# Sourced by the other scripts: makes (or reuses) the venv of the pinned
# runtime set and installs the SDK stand-in and this package into it.
#
# The venv lives outside the clone, keyed by the files that pin it, so CI
# reuses it; a fresh machine builds it from scratch from those files.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${TARVELION_PYTHON:-python3.11}"
command -v "$PY" >/dev/null 2>&1 || PY=python3

KEY="$(cat "$ROOT/constraints.txt" "$ROOT/requirements-dev.txt" | sha256sum | cut -c1-16)"
VENV="${TARVELION_VENV:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvelion_ray/venv-py311-$KEY}"

if [ ! -f "$VENV/.complete" ]; then
  echo "== creating $VENV"
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q -c "$ROOT/constraints.txt" -r "$ROOT/requirements-dev.txt"
  touch "$VENV/.complete"
fi

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# CI sets TARVELION_WERROR=1: warnings fail its build, never a user's.
BUILD_FLAGS=()
if [ -n "${TARVELION_WERROR:-}" ]; then BUILD_FLAGS+=(-Ccmake.define.TARVELION_WERROR=ON); fi
echo "== installing the SDK stand-in and tarvelion_ray"
"$VENV/bin/python" -m pip install -q --no-deps --no-build-isolation "$ROOT/sdk_stand_in"
"$VENV/bin/python" -m pip install -q --no-deps --no-build-isolation ${BUILD_FLAGS[@]+"${BUILD_FLAGS[@]}"} "$ROOT"

export PATH="$VENV/bin:$PATH"
export RAY_USAGE_STATS_ENABLED=0
export SDL_VIDEODRIVER="${SDL_VIDEODRIVER:-dummy}"
