"""An extension module of an earlier commit, built once beside the checkout and loaded under
another name, so that a benchmark can time the earlier build and this one in one interpreter,
or each build in an interpreter of its own (BuildProcess) where the two would share a library."""
import functools
import importlib.util
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


@functools.lru_cache(maxsize=None)
def baseline_module(commit, dotted):
    """The module `dotted` (e.g. "ostrel_trazel.infer.stitch") as built from `commit`'s sources
    under build/baseline-<commit>, loaded as trazel_baseline.<leaf> once per process: the
    interpreter keeps one copy of an extension module per name, so loading a commit's module
    again after another commit's of that name would hand back a mixture of the two. Only the module's own folder,
    csrc and the build description are taken from the commit; the modules it imports by name
    come from this checkout. So does the worker pool of a commit that has the pool's shared
    library (libtrazel_workers): the process loads that library once, and a module loaded after
    this checkout's uses the one loaded first."""
    package, leaf = dotted.rsplit(".", 1)
    folder = package.replace(".", "/")
    root = ROOT / "build" / f"baseline-{commit}"
    built = sorted((root / folder).glob(f"{leaf}.*.so"))
    if not built:
        root.mkdir(parents=True, exist_ok=True)
        sources = subprocess.run(["git", "-C", str(ROOT), "archive", commit, "CMakeLists.txt", "csrc", folder],
                                 check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(root)], input=sources, check=True)
        subprocess.run(["cmake", "-S", str(root), "-B", str(root / "build"), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}"],
                       check=True, capture_output=True)
        subprocess.run(["cmake", "--build", str(root / "build"), "--target", dotted.replace(".", "_")],
                       check=True, capture_output=True)
        built = sorted((root / folder).glob(f"{leaf}.*.so"))
    spec = importlib.util.spec_from_file_location(f"trazel_baseline.{leaf}", str(built[0]))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_SERVE = """
import importlib, json, os, sys
commit, dotted, functions = sys.argv[1:4]
replies = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)  # what the module prints goes to stderr
from bench._baseline import baseline_module
module = baseline_module(commit, dotted) if commit else importlib.import_module(dotted)
functions = importlib.import_module(functions)
for line in sys.stdin:
    name, args = json.loads(line)
    replies.write(json.dumps(getattr(functions, name)(module, *args)) + "\\n")
    replies.flush()
"""


class BuildProcess:
    """A fresh interpreter serving one build of the module `dotted`: this checkout's (commit None)
    or `commit`'s (baseline_module), alone in its process, so that each build runs on its own
    worker pool library. call(name, *args) runs name(module, *args) of the benchmark module
    `functions` (a dotted name; it must not import a build of `dotted` itself) there and returns
    its result, which goes through JSON."""

    def __init__(self, commit, dotted, functions):
        self.label = commit or "this checkout"
        self._proc = subprocess.Popen([sys.executable, "-c", _SERVE, commit or "", dotted, functions], cwd=ROOT,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                      env=dict(os.environ, PYTHONPATH=str(ROOT)))

    def call(self, name, *args):
        self._proc.stdin.write(json.dumps([name, list(args)]) + "\n")
        self._proc.stdin.flush()
        reply = self._proc.stdout.readline()
        if not reply:
            raise RuntimeError(f"the process of {self.label} ended with status {self._proc.wait()}")
        return json.loads(reply)

    def close(self):
        self._proc.stdin.close()
        self._proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
