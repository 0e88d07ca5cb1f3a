"""Speed of chamfer_distance and resample_dense against plain NumPy versions.

Prints microseconds per call for both and the speed ratio (NumPy / native).
Target: chamfer_distance at 100 samples at least 10x faster than NumPy.
"""
import timeit

import numpy as np

from ostrel_trazel import geometry as g


def resample_numpy(p, n):
    cum = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(p, axis=0), axis=1))])
    t = np.linspace(0.0, cum[-1], n)
    return np.stack([np.interp(t, cum, p[:, 0]), np.interp(t, cum, p[:, 1])], axis=1)


def chamfer_numpy(a, b, n_samples=100):
    sa, sb = resample_numpy(a, n_samples), resample_numpy(b, n_samples)
    d = np.linalg.norm(sa[:, None, :] - sb[None, :, :], axis=2)
    return 0.5 * (d.min(axis=1).mean() + d.min(axis=0).mean())


def per_call_us(fn, number):
    best = min(timeit.repeat(fn, number=number, repeat=5))
    return best / number * 1e6


def compare(label, native, numpy_fn, number):
    t_native = per_call_us(native, number)
    t_numpy = per_call_us(numpy_fn, number)
    print(f"{label:<40} native {t_native:9.2f} us   numpy {t_numpy:9.2f} us   ratio {t_numpy / t_native:6.1f}x")
    return t_numpy / t_native


def main():
    rng = np.random.default_rng(0)
    a = np.cumsum(rng.normal(size=(16, 2)) * 20.0, axis=0)
    b = a + rng.normal(size=a.shape)
    assert abs(g.chamfer_distance(a, b, n_samples=100) - chamfer_numpy(a, b, 100)) < 1e-9

    ratio = compare("chamfer_distance, 16 vertices, n=100",
                    lambda: g.chamfer_distance(a, b, n_samples=100), lambda: chamfer_numpy(a, b, 100), 2000)
    compare("chamfer_distance, 16 vertices, n=32",
            lambda: g.chamfer_distance(a, b, n_samples=32), lambda: chamfer_numpy(a, b, 32), 5000)
    compare("resample_dense, 16 vertices, n=100",
            lambda: g.resample_dense(a, 100), lambda: resample_numpy(a, 100), 5000)
    long_line = np.cumsum(rng.normal(size=(2000, 2)), axis=0)
    compare("resample_dense, 2000 vertices, n=1000",
            lambda: g.resample_dense(long_line, 1000), lambda: resample_numpy(long_line, 1000), 500)
    print(f"chamfer_distance target >= 10x at n=100: {'met' if ratio >= 10 else 'NOT met'} ({ratio:.1f}x)")


if __name__ == "__main__":
    main()
