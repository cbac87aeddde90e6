#!/usr/bin/env bash
# Builds the package and runs the tests. Extra arguments go to pytest,
# e.g. `bash scripts/test.sh -m "not slow"` for the quick run.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT/tests"
exec python -m pytest -ra "$@"
