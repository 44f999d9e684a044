"""Run commands in the device sandbox (tests/sandbox/run) from Python tests.

    box = Sandbox()
    res = box.run(["update", "-v"], files={"/program/.version": "PUB: V1\\n"},
                  proc={"board_type": "board-x\\n"})
    res.status, res.stdout, res.signals, res.text("/var/log/update.log")
    box.cleanup()

Each run gets a fresh sandbox and state dir; the result keeps the state dir
(so the upper dir with everything the command wrote can be inspected) until
the Sandbox is cleaned up.  Set UPDATE_SANDBOX_KEEP=1 to keep state dirs for
a post-mortem.
"""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import stat
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

RUN_SCRIPT = Path(__file__).resolve().parents[1] / "sandbox" / "run"


def _load_run_module():
    loader = importlib.machinery.SourceFileLoader("update_sandbox_run", str(RUN_SCRIPT))
    module_spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


_run = _load_run_module()


class SandboxError(Exception):
    """The sandbox could not be built, or the command outlived its time."""


@dataclass(frozen=True)
class File:
    """A file to place in the sandbox: content (text, bytes, or a host Path)
    and its mode."""
    content: object
    mode: int = 0o644


@dataclass(frozen=True)
class Signal:
    t: float      # seconds after the command started
    signo: int
    name: str     # "SIGTERM"
    pid: int      # sender, as seen inside the sandbox


class Result:
    """What one sandboxed command did."""

    def __init__(self, argv, proc, state):
        self.argv = argv
        self.stdout = proc.stdout.decode("utf-8", "replace")
        self.stderr = proc.stderr.decode("utf-8", "replace")
        self.state = Path(state)
        self.upper = self.state / "upper"
        report_path = self.state / "report.json"
        if not report_path.exists():
            raise SandboxError("sandbox did not run %s (status %d): %s"
                               % (argv, proc.returncode, self.stderr.strip()))
        report = json.loads(report_path.read_text())
        self.status = report["status"]          # shell style: 128+N when killed
        self.exit_code = report["exit_code"]    # None when killed by a signal
        self.signal = report["signal"]
        self.pid = report["pid"]                # the command's PID inside the sandbox
        self.elapsed = report["elapsed"]
        self.signals = [Signal(**s) for s in report["signals"]]

    def __repr__(self):
        return "<Result %s status=%d>" % (self.argv, self.status)

    def path(self, path):
        """Host path of what the command left at sandbox path `path`."""
        return self.upper / path.lstrip("/")

    def exists(self, path):
        p = self.path(path)
        if not os.path.lexists(p):
            return False
        st = os.lstat(p)
        # A removed lower file shows as a 0/0 character device (whiteout).
        return not (stat.S_ISCHR(st.st_mode) and st.st_rdev == 0)

    def read(self, path):
        """Bytes the command left at `path`, or None if it wrote nothing there."""
        if not self.exists(path) or self.path(path).is_dir():
            return None
        return self.path(path).read_bytes()

    def text(self, path):
        data = self.read(path)
        return None if data is None else data.decode("utf-8", "replace")

    def signals_named(self, name):
        return [s for s in self.signals if s.name == name]

    @property
    def reboot_calls(self):
        """The stand-in reboot/halt/poweroff calls, one "NAME ARGS" each."""
        text = self.text(_run.SANDBOX_DIR + "/reboot.log")
        return [] if text is None else text.splitlines()


class Sandbox:
    """Creates one sandbox per run and owns their state dirs."""

    def __init__(self, base=None):
        self.base = base or _run.default_state_base()
        self.keep = os.environ.get("UPDATE_SANDBOX_KEEP") == "1"
        self._states = []

    def run(self, command, files=None, proc=None, dirs=(), binds=(), env=None, cwd="/",
            input=None, timeout=120, proc_pids=1024):
        """Run `command` (argv list) in a fresh sandbox.

        files: {sandbox path: str | bytes | Path | File}
        proc:  {"board_type" | "uboot_rev" | "rmc/test" | "cmdline" | ...: str | bytes}
        dirs:  sandbox dirs to create; binds: (host path, sandbox path) pairs
        env:   {name: value} added to the command's environment."""
        if os.geteuid() != 0:
            raise SandboxError("the device sandbox needs root")
        state = tempfile.mkdtemp(prefix="update-sandbox.", dir=self.base)
        self._states.append(state)
        seeds = os.path.join(state, "seed")
        os.mkdir(seeds)

        def seed(n, content):
            mode = None
            if isinstance(content, File):
                content, mode = content.content, content.mode
            src = os.path.join(seeds, str(n))
            if isinstance(content, Path):
                shutil.copyfile(content, src)
                mode = stat.S_IMODE(os.stat(content).st_mode) if mode is None else mode
            else:
                with open(src, "wb") as f:
                    f.write(content.encode() if isinstance(content, str) else content)
            os.chmod(src, 0o644 if mode is None else mode)
            return src

        copies = [(dst, seed(n, content)) for n, (dst, content) in enumerate((files or {}).items())]
        proc_files = [(name, seed("proc%d" % n, content))
                      for n, (name, content) in enumerate((proc or {}).items())]
        try:
            config = _run.make_config(
                command, files=copies, dirs=dirs, proc=proc_files, binds=binds,
                env=["%s=%s" % kv for kv in (env or {}).items()], cwd=cwd,
                proc_pids=proc_pids)
            argv = _run.write_config(state, config)
        except _run.SetupError as e:
            raise SandboxError(str(e)) from None
        try:
            proc_result = subprocess.run(argv, input=input, capture_output=True,
                                         timeout=timeout,
                                         stdin=None if input is not None else subprocess.DEVNULL)
        except subprocess.TimeoutExpired as e:
            # Killing unshare takes the sandbox's PID 1, and all with it, along.
            raise SandboxError("%s still running after %s s; output so far: %r %r"
                               % (command, timeout, e.stdout, e.stderr)) from None
        return Result(command, proc_result, state)

    def cleanup(self):
        if self.keep:
            return
        for state in self._states:
            shutil.rmtree(state, ignore_errors=True)
        self._states.clear()
