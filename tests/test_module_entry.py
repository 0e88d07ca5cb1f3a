"""What reaches the importer when loading an extension module fails."""
import pytest

from tests.loading import import_raising

# (module, a dependency its body imports)
LOADS = [
    ("ostrel_trazel.evaluation.rastergrade", "ostrel_trazel.evaluation.linescore"),
    ("ostrel_trazel.infer.postprocess", "ostrel_trazel.geometry"),
    ("ostrel_trazel.losses.matcher", "ostrel_trazel.losses.focal"),
    ("ostrel_trazel.models.trazel_detr", "ostrel_trazel.models.heads"),
    ("ostrel_trazel.data.viz", "ostrel_trazel.geometry"),
]


@pytest.mark.parametrize("module, dependency", LOADS)
@pytest.mark.parametrize("raise_it, expected", [
    ("raise KeyboardInterrupt('stop')", "KeyboardInterrupt: stop"),
    ("raise SystemExit(3)", "SystemExit: 3"),
    ("raise Failing('broken dependency')", "Failing: broken dependency"),
    ("raise ImportError('no such thing')", "ImportError: no such thing"),
])
def test_a_failing_dependency_reaches_the_importer_unchanged(module, dependency, raise_it, expected):
    assert import_raising(module, dependency, raise_it) == expected
