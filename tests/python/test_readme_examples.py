"""The pytest examples of the READMEs, run as they are written: every
```python block that defines a test, with the suites' conftest loaded as a
plugin (the examples import DEMO from it and take its `board` fixture)."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import HERE, ROOT

READMES = ["README.md", "sim/vboard/README.md"]


def examples():
    for name in READMES:
        text = (ROOT / name).read_text()
        for number, block in enumerate(re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)):
            if re.search(r"^def test_", block, re.M):
                yield pytest.param(block, id=f"{name}#{number}")


@pytest.mark.parametrize("example", list(examples()))
def test_readme_example_passes(example, tmp_path):
    (tmp_path / "test_example.py").write_text(example)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [str(HERE), env.get("PYTHONPATH", "")] if p)
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
         str(tmp_path / "test_example.py")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(r"\b[1-9][0-9]* passed", run.stdout), run.stdout


def test_both_readmes_hold_an_example():
    assert {p.id.split("#")[0] for p in examples()} == set(READMES)
