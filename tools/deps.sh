#!/bin/sh
# Installs, with apt-get, whichever of the Debian packages the build and tests need are missing.
# libopenblas0-openmp: torch calls whatever libblas.so.3 the alternatives system points to, and
# on a fresh machine that is the unoptimised reference BLAS; installing the OpenMP build of OpenBLAS
# makes the alternatives system pick it (a training step about 10x faster). Its pthread build would
# fight torch's own OpenMP pool.
set -e
PKGS="python3 python3-dev python3-torch libtorch-dev pybind11-dev python3-numpy python3-scipy
libopencv-dev python3-opencv python3-shapely python3-pyproj python3-pyshp python3-rasterio
python3-torchvision python3-pytest python3-pytest-xdist python3-hypothesis cmake ninja-build g++ ccache
libopenblas0-openmp"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
