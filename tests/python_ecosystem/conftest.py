"""Tests of the installed geometry example, run by the interpreter of the virtual
environment it was installed into. Each import scenario runs in a fresh interpreter, since
a module once imported stays in sys.modules."""

import json
import signal
import subprocess
import sys
import textwrap

import pytest

pytest_plugins = ["pytester"]

# The tests read the exit status of the processes they start. A caller that left SIGCHLD
# ignored, which exec keeps, has the kernel reap those processes at once: each status then
# reads as 0, and a forked child's waitpid() fails.
signal.signal(signal.SIGCHLD, signal.SIG_DFL)


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a fresh interpreter, outside the source tree, and returns what it
    printed as JSON on its last line."""

    def run(code: str):
        # A time limit: a scenario with threads that deadlocked fails instead of stalling.
        completed = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                                   capture_output=True, text=True, timeout=300)
        assert completed.returncode == 0, completed.stderr
        return json.loads(completed.stdout.splitlines()[-1])

    return run
