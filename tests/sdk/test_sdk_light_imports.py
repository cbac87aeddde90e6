"""The light modules must load where only the standard library is present."""

import glob
import os
import subprocess
import sys

import pytest

SDK_ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "sdk_stand_in")
LIGHT_MODULES = ["tarvelion_core", "tarvelion_core.utils.logger",
                 "tarvelion_core.singletons.telemetry_historian"]


def test_light_modules_pull_in_no_third_party_package():
    code = (
        "import sys\n"
        "import %s\n"
        "heavy = sorted(m for m in ('numpy', 'pydantic', 'gymnasium', 'ray', 'torch') if m in sys.modules)\n"
        "assert not heavy, heavy\n" % ", ".join(LIGHT_MODULES))
    subprocess.run([sys.executable, "-c", code], check=True)


def _python38():
    candidates = [os.environ.get("PYTHON38"), "python3.8"]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.8*/bin/python3.8")))
    for exe in candidates:
        if not exe:
            continue
        try:
            ok = subprocess.run([exe, "-c", "import sys; assert sys.version_info[:2] == (3, 8)"],
                                capture_output=True).returncode == 0
        except OSError:
            continue
        if ok:
            return exe
    return None


def test_sources_compile_and_light_modules_import_on_python38():
    exe = _python38()
    if exe is None:
        pytest.skip("no Python 3.8 interpreter here")
    sources = sorted(glob.glob(os.path.join(SDK_ROOT, "tarvelion_core", "**", "*.py"),
                               recursive=True))
    code = (
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "for path in sys.argv[1:]:\n"
        "    compile(open(path).read(), path, 'exec')\n"
        "import %s\n" % (os.path.abspath(SDK_ROOT), ", ".join(LIGHT_MODULES)))
    # -I: no site-packages, so only the standard library is importable;
    # -B: leave no 3.8 byte code in the source tree.
    result = subprocess.run([exe, "-I", "-B", "-c", code] + sources,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
