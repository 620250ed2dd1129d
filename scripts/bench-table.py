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
            if b.get("error_occurred"):
                continue
            # A benchmark run several times gives its figures as aggregates (the fastest run, the
            # median); a ratio among them (the coefficient of variation) is no time.
            if b.get("run_type") == "aggregate" and b.get("aggregate_unit", "time") != "time":
                continue
            out[b["name"]] = b["real_time"] * UNITS.get(b.get("time_unit", "ns"), 1e-6)
    return out


def bound_text(path, program, floor, goal, name, text, seen):
    """What bounds a goal that is not met, in figures of the same run."""
    after = name.startswith("+")
    part = seen.get(name.lstrip("+"))
    if part is None:
        return f"{path}: what bounds it was not measured ({text})."
    allowed = floor * float(goal[:-1]) if goal.endswith("x") else float(goal[:-2])
    if after:
        least = floor + part
        verdict = "more than" if least > allowed else "within"
        return (f"{path}: bounded by {text}: {part:.1f} ms alone; with the floor's {floor:.1f} ms "
                f"that is {least:.1f} ms, {verdict} the {allowed:.1f} ms the goal allows.")
    return (f"{path}: {text}: {part:.1f} ms ({part / floor:.2f}x of the floor, the goal allows "
            f"{allowed:.1f} ms); the path takes {program - part:.1f} ms more than it.")


def main():
    goals_file, reports = sys.argv[1], sys.argv[2:]
    seen = figures(reports)
    rows = [("path", "program ms", "floor ms", "ratio", "goal", "met")]
    bounds = []
    missed = 0
    with open(goals_file, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            path, program, floor, goal, *bound = line.rstrip("\n").split("\t")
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
            if not met and len(bound) == 2:
                bounds.append(bound_text(path, p, fl, goal, bound[0], bound[1], seen))
            rows.append((path, f"{p:.3f}", f"{fl:.3f}", f"{ratio:.2f}x", "≤ " + goal,
                         "yes" if met else "no"))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for i, r in enumerate(rows):
        print(" | ".join(c.ljust(w) for c, w in zip(r, widths)))
        if i == 0:
            print("-+-".join("-" * w for w in widths))
    print(f"\n{missed} goal(s) not met" if missed else "\nevery goal met")
    for text in bounds:
        print("\n" + text)


if __name__ == "__main__":
    main()
