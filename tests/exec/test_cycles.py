"""Skill groups that feed a skill back to itself are refused while building.

Each case runs in a child process: unbounded recursion in native code would
crash the interpreter, which then shows as a signal instead of a hang."""
import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import sys
    sys.setrecursionlimit(100000)  # so only a real refusal stops the recursion
    from tarvelion_core.agent.skill import SkillGroup
    from tarvelion_ray.env import chooser_exec, solo_runner
    from tarvelion_ray.env.chooser_exec import SelectorProcessor
    from tarvelion_ray.env.solo_runner import BaseSkillProcessor
    from runner_doubles import SENSORS, controller, learned, programmed, selector, teacher

    class Policy:
        def compute_single_action(self, obs, explore=None):
            return 0, [], {}

    solo_runner.create_model_from_skill = chooser_exec.create_model_from_skill = lambda skill: Policy()
    T = teacher()
    a, b, c = learned("a", T), learned("b", T), learned("c", T)
    pilot = programmed("pilot", controller())
    sel = selector("sel", T, [c])
    cases = {
        "self": (lambda: BaseSkillProcessor(a, SENSORS, [], [SkillGroup(a, a)])),
        "through-others": (lambda: BaseSkillProcessor(a, SENSORS, [], [SkillGroup(b, a), SkillGroup(c, b),
                                                                         SkillGroup(a, c)])),
        "selector-child": (lambda: SelectorProcessor(sel, [c], SENSORS, [], [SkillGroup(sel, c)])),
    }
    for name, build in cases.items():
        try:
            build()
        except Exception as e:
            print(name, "|", type(e).__name__, "|", e)
        else:
            print(name, "| built")
    # The refused builds leave nothing behind: programmed skills break no
    # chain, and a tree without a cycle still builds.
    BaseSkillProcessor(a, SENSORS, [], [SkillGroup(pilot, a), SkillGroup(a, pilot), SkillGroup(b, a)])
    print("acyclic | built")
    """
)

PREFIX = "Skill groups form a cycle, a skill would run inside its own runner: "


def test_cycles_raise_a_clear_error():
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run([sys.executable, "-c", SCRIPT], cwd=here, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = dict(line.split(" | ", 1) for line in proc.stdout.splitlines() if " | " in line)
    assert lines == {
        "self": "Exception | " + PREFIX + "a -> a",
        "through-others": "Exception | " + PREFIX + "a -> b -> c -> a",
        "selector-child": "Exception | " + PREFIX + "sel -> c -> sel",
        "acyclic": "built",
    }
