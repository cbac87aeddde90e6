#!/usr/bin/env bash
# Builds the package and prints the bridge's benchmark tables: per-step cost
# and its profile, then PPO training throughput against a hand-written
# Python environment and the bare simulator (about 3 minutes on 8 cores).
# `--all` also runs the per-module benches in bench/.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
# Ray's own deprecation chatter is not part of the tables.
export PYTHONWARNINGS="ignore::UserWarning:ray._private.parameter,ignore::DeprecationWarning"
echo "== nproc: $(nproc)"
echo "== bench/bench_bridge.py"
python bench/bench_bridge.py
echo "== bench/bench_throughput.py"
python bench/bench_throughput.py
if [ "${1:-}" = "--all" ]; then
  for script in bench/bench_drill_gym.py bench/bench_chooser_gym.py bench/bench_runners.py \
                bench/bench_rulebook_exec.py bench/bench_coach_lens.py bench/bench_policy_net.py \
                bench/bench_drill_hooks.py; do
    [ -f "$script" ] || continue
    echo "== $script"
    python "$script"
  done
fi
