#!/usr/bin/env python3
"""Prints the goals of bench/goals.tsv as one table from the JSON reports of one benchmark run."""
import json
import sys

UNITS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def figures(paths):
    out = {}
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                report = json.load(f)
        except (OSError, ValueError):
            continue
        for b in report.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
                continue
            out[b["name"]] = b["real_time"] * UNITS.get(b.get("time_unit", "ns"), 1e-6)
    return out


def main():
    goals_file, reports = sys.argv[1], sys.argv[2:]
    seen = figures(reports)
    rows = [("path", "program ms", "floor ms", "ratio", "goal", "met")]
    missed = 0
    with open(goals_file, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            path, program, floor, goal = line.rstrip("\n").split("\t")
            p, fl = seen.get(program), seen.get(floor)
            if p is None or fl is None:
                rows.append((path, "-", "-", "-", goal, "not measured"))
                missed += 1
                continue
            ratio = p / fl if fl > 0 else float("inf")
            if goal.endswith("x"):
                met = ratio <= float(goal[:-1])
            else:
                met = p <= float(goal[:-2])
            missed += 0 if met else 1
            rows.append((path, f"{p:.3f}", f"{fl:.3f}", f"{ratio:.2f}x", "≤ " + goal,
                         "yes" if met else "no"))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for i, r in enumerate(rows):
        print(" | ".join(c.ljust(w) for c, w in zip(r, widths)))
        if i == 0:
            print("-+-".join("-" * w for w in widths))
    print(f"\n{missed} goal(s) not met" if missed else "\nevery goal met")


if __name__ == "__main__":
    main()
