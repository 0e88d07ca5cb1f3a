"""An extension module of an earlier commit, built once beside the checkout and loaded under
another name, so that a benchmark can time the earlier build and this one in one interpreter."""
import functools
import importlib.util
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
