"""The type stubs shipped with the module: scripts/test.sh checks
typing_user_script.py with mypy --strict; here it runs, and mypy flags the
same script with a planted mistake (a misspelt method or metric)."""

import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).with_name("typing_user_script.py")


def test_the_checked_script_runs(tmp_path):
    spec = importlib.util.spec_from_file_location("typing_user_script", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.main(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["fruit", "fruit.kelv", "fruit.segments", "fruit.wal"]


@pytest.mark.parametrize(
    "right, wrong, error",
    [
        ("db.search(", "db.serach(", '"VectorDatabase" has no attribute "serach"; maybe "search"?'),
        ('metric="cosine"', 'metric="cosin"', 'Argument "metric" to "open" has incompatible type "Literal[\'cosin\']"'),
    ],
)
def test_mypy_flags_a_planted_mistake(tmp_path, right, wrong, error):
    source = SCRIPT.read_text()
    assert source.count(right) == 1
    planted = tmp_path / "user.py"
    planted.write_text(source.replace(right, wrong))
    # mypy imports nothing of ours: it runs without the sanitizer runtime.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(planted)],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    errors = [line for line in run.stdout.splitlines() if ": error: " in line]
    assert run.returncode == 1, run.stdout + run.stderr
    assert len(errors) == 1 and error in errors[0], run.stdout
