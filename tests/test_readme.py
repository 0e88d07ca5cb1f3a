"""The README's Python blocks run as written: joined in order into one script, run by a fresh
interpreter in an empty folder with the checkout on the path."""
import re
import subprocess
import sys

from ostrel_trazel.data.trazel_json import TrazelDoc
from tests.loading import ROOT


def readme_blocks():
    return re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S | re.M)


def test_readme_blocks_run_in_order_in_an_empty_folder(tmp_path):
    blocks = readme_blocks()
    assert len(blocks) >= 5  # inputs, conversion, drawing, training step, decoding and scores
    script = tmp_path / "readme.py"
    script.write_text("\n".join(blocks), encoding="utf-8")
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                         env={"PYTHONPATH": str(ROOT)}, timeout=300)
    assert run.returncode == 0, run.stderr
    saved = TrazelDoc.load(tmp_path / "dataset" / "train.json")
    assert all((tmp_path / "dataset" / image.file_name).is_file() for image in saved.images)
    assert (tmp_path / "chip0.png").is_file()
    assert "ignored_label:river" in run.stdout and "mAP" in run.stdout
