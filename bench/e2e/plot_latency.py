#!/usr/bin/env python3
"""Plots the per-event latency samples of orvane-e2e-bench --latency-csv: the plugin
against the pass-through baseline, as distributions (CDF) and as histograms.

usage: plot_latency.py SAMPLES.csv OUT.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")  # no display on build machines
import matplotlib.pyplot as plt


def load(path):
    series = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            series.setdefault(row["source"], []).append(float(row["latency_us"]))
    for v in series.values():
        v.sort()
    return series


def pct(v, p):
    # nearest rank, as the bench computes it
    k = max(1, min(len(v), int(-(-p * len(v) // 100))))
    return v[k - 1]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    series = load(sys.argv[1])
    colors = {"plugin": "tab:red", "pass-through": "tab:blue"}
    fig, (ax_cdf, ax_hist) = plt.subplots(1, 2, figsize=(12, 4.6))
    lo = max(1.0, min(v[0] for v in series.values()))
    hi = max(v[-1] for v in series.values())
    # log-spaced bins, so the bulk and the tail are both visible
    bins = [lo * (hi / lo) ** (i / 80) for i in range(81)]
    for name, v in sorted(series.items()):
        c = colors.get(name)
        n = len(v)
        label = f"{name}: p50 {pct(v, 50):.0f} µs, p99 {pct(v, 99):.0f} µs (n={n})"
        ax_cdf.plot(v, [(i + 1) / n for i in range(n)], color=c, label=label)
        ax_hist.hist(v, bins=bins, alpha=0.55, color=c, label=name)
    ax_cdf.set_xscale("log")
    ax_cdf.set_xlabel("service write → host read (µs, log scale)")
    ax_cdf.set_ylabel("fraction of events")
    ax_cdf.set_title("Latency distribution (CDF)")
    ax_cdf.grid(True, which="both", alpha=0.3)
    ax_cdf.legend(loc="lower right", fontsize=8)
    ax_hist.set_xscale("log")
    ax_hist.set_yscale("log")
    ax_hist.set_xlabel("service write → host read (µs, log scale)")
    ax_hist.set_ylabel("events (log scale)")
    ax_hist.set_title("Histogram, events 2 ms apart")
    ax_hist.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
