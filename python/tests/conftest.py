"""Shared helpers: each engine scenario runs in a Python process of its own, since the
library's platform is set once per process (orvelant.configure)."""
import os
import subprocess
import sys
import textwrap

import pytest

CAPTURES = os.environ.get("OVT_CAPTURES_DIR", os.path.join(os.path.dirname(__file__), "../../examples/captures"))
PAYLOAD = bytes.fromhex("2909D711C56400001A2B3C4D5EFF38001003E801020A")


def run_python(code, tmp_path, timeout=60):
    """Runs `code` under Debian's Python in development mode (-X dev: extra checks, warnings
    as they come) with a home of its own; returns its stdout lines. A failure shows stderr."""
    env = dict(os.environ, OVT_HOME=str(tmp_path / "home"))
    result = subprocess.run([sys.executable, "-X", "dev", "-c", textwrap.dedent(code)], env=env, cwd=tmp_path,
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.fixture
def python(tmp_path):
    return lambda code: run_python(code, tmp_path)
