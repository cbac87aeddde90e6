#!/usr/bin/env bash
# The host of this package may be CPython 3.8. torch exists here only for
# 3.11, so on 3.8 the extension modules are built and the tests that need no
# torch run: teacher and controller processing, the settings record, the
# actor proxy, the class mechanism and the stand-in SDK. Skipped (with a note)
# where no CPython 3.8 is installed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PY38="${TARVELION_PYTHON38:-}"
if [ -z "$PY38" ]; then
  for cand in python3.8 "$(pyenv root 2>/dev/null)"/versions/3.8*/bin/python3.8; do
    if [ -n "$cand" ] && "$cand" -c 'import sys; assert sys.version_info[:2] == (3, 8)' 2>/dev/null; then
      PY38="$cand"; break
    fi
  done
fi
if [ -z "$PY38" ]; then
  echo "== no CPython 3.8 on this machine: 3.8 build check skipped"
  exit 0
fi

KEY="$(cat "$ROOT/scripts/check-py38.sh" | sha256sum | cut -c1-16)"
VENV="${XDG_CACHE_HOME:-$HOME/.cache}/tarvelion_ray/venv-py38-$KEY"
if [ ! -f "$VENV/.complete" ]; then
  echo "== creating $VENV"
  rm -rf "$VENV"
  "$PY38" -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --upgrade 'pip<25'
  "$VENV/bin/python" -m pip install -q 'numpy<2' 'gymnasium==0.28.1' 'pydantic>=2,<3' 'ray==2.7.1' \
    'pybind11>=3.0,<3.1' 'scikit-build-core>=0.10,<2' 'setuptools<76' wheel cmake ninja pytest cloudpickle
  touch "$VENV/.complete"
fi

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
echo "== building the extension modules for $("$VENV/bin/python" --version)"
"$VENV/bin/python" -m pip install -q --no-deps "$ROOT/sdk_stand_in"
BUILD_FLAGS=()
if [ -n "${TARVELION_WERROR:-}" ]; then BUILD_FLAGS+=(-Ccmake.define.TARVELION_WERROR=ON); fi
"$VENV/bin/python" -m pip install -q --no-deps --no-build-isolation -Cbuild-dir="$ROOT/build/py38" \
  ${BUILD_FLAGS[@]+"${BUILD_FLAGS[@]}"} "$ROOT"
cd "$ROOT/tests"
export RAY_USAGE_STATS_ENABLED=0
echo "== the tests that need no torch, on $("$VENV/bin/python" --version)"
"$VENV/bin/python" -m pytest -q -m "not slow" -p no:cacheprovider \
  sdk support actor env/test_coach_lens.py env/test_rulebook_exec.py env/test_gym_settings.py
