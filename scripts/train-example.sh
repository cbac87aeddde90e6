#!/usr/bin/env bash
# Trains the bundled example agent end to end: a skill, its recorded
# demonstration and a selector. Arguments go to the example,
# e.g. `bash scripts/train-example.sh --iterations 20`.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
exec python examples/cartpole_skill.py "$@"
