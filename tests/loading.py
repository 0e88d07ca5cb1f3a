"""Imports in a fresh interpreter, for checks of what loading a module needs."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]

_SCRIPT = """
import importlib, sys, types
module, dependency, missing = sys.argv[1:4]
stub = types.ModuleType(dependency)
if missing:
    real = importlib.import_module(dependency)
    for k in dir(real):
        if k != missing:
            setattr(stub, k, getattr(real, k))
sys.modules[dependency] = stub
try:
    importlib.import_module(module)
except ImportError as e:
    print("refused:", e)
else:
    print("loaded")
"""


def import_without(module, dependency, missing=""):
    """Imports `module` where `dependency` lacks the name `missing` (is empty
    when no name is given); returns what the import printed."""
    out = subprocess.run([sys.executable, "-c", _SCRIPT, module, dependency, missing], cwd=ROOT,
                         capture_output=True, text=True, env={"PYTHONPATH": str(ROOT)})
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def run_python(code, timeout=None):
    """Runs code in a fresh interpreter from the checkout (raises TimeoutExpired after `timeout` seconds)."""
    return subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True,
                          env={"PYTHONPATH": str(ROOT)}, timeout=timeout)


# Code for a script run as root that limits its own threads the way containers
# and batch schedulers do: it becomes an unprivileged user, then holds that
# user's task count to what it has plus `spare`, so that starting more than
# `spare` threads fails. The user is one of its own (its id derived from the
# process id), so that no other process, a concurrent test's included, counts
# against the limit or changes the count between counting and limiting.
UNDER_A_TASK_LIMIT = """
import glob, os, resource

UID = 1_000_000_000 + os.getpid()

def become_unprivileged(*paths):
    for p in paths:
        os.chown(p, UID, UID)
    os.setgroups([])
    os.setgid(UID)
    os.setuid(UID)

def hold_tasks_to(spare):
    tasks = 0
    for status in glob.glob("/proc/[0-9]*/task/[0-9]*/status"):
        try:
            lines = dict(l.split(":", 1) for l in open(status).read().splitlines() if ":" in l)
        except OSError:
            continue
        tasks += lines.get("Uid", "").split()[:1] == [str(UID)]
    resource.setrlimit(resource.RLIMIT_NPROC, (tasks + spare, tasks + spare))
"""


_RAISING_SCRIPT = """
import importlib, importlib.abc, os, sys
module, dependency, raise_it = sys.argv[1:4]

class Failing(Exception):
    pass

class RaiseOnImport(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == dependency:
            exec(raise_it)

sys.modules.pop(dependency, None)
sys.meta_path.insert(0, RaiseOnImport())
try:
    importlib.import_module(module)
except BaseException as e:
    print(type(e).__name__ + ":", e)
else:
    print("loaded")
sys.stdout.flush()
os._exit(0)  # an interpreter that saw KeyboardInterrupt would end by SIGINT
"""


def import_raising(module, dependency, raise_it):
    """Imports `module` in a fresh interpreter where importing `dependency`
    runs the statement `raise_it` (which may raise the local class Failing);
    returns "<kind>: <message>" of what reached the importer."""
    out = subprocess.run([sys.executable, "-c", _RAISING_SCRIPT, module, dependency, raise_it], cwd=ROOT,
                         capture_output=True, text=True, env={"PYTHONPATH": str(ROOT)})
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()
