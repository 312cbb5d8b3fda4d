#!/usr/bin/env python3
"""Prints the table of scripts/bench.sh from the raw results in one directory.

The directory holds size.txt (stripped agent bytes), one Google Benchmark JSON file per
benchmark program (*_bench.json), ssh/result.json (OpenSSH reference), idle.jsonl and
soak.jsonl (bench/agent_idle). Missing pieces are shown as missing, never guessed.
"""
import json
import pathlib
import re
import sys

MIB = 1024 * 1024

# Aims for benchmark families, by the family name without its arguments: (unit of the
# headline, the aim's text, test on the headline).
FAMILY_AIMS = {
    "BM_ShipLines": ("µs/line", "≤ 20", lambda v: v <= 20),
    "BM_RelayOneLargeAnswer": ("MiB", "≤ 64", lambda v: v <= 64),
    "BM_RelayEightLargeAnswers": ("MiB", "≤ 256", lambda v: v <= 256),
    # Resident memory of the relay's process (not its growth), the agent's aim.
    "BM_RelayBodiesToAServiceThatNeverReads": ("MiB", "≤ 256", lambda v: v <= 256),
    "BM_RelayOrdinaryAnswerBesideFourStreams": ("ms", "≤ 5000", lambda v: v <= 5000),
    "BM_ReadPositionFile": ("ms", "≤ 100", lambda v: v <= 100),
}
# Soak: private or resident memory growing by more than this per hour of the agent's life
# is a slope to look into (the leak first seen grew 7-20 kB per minute).
FLAT_KIB_PER_HOUR = 100
# The memory aim is on private memory: the agent's own pages. Resident memory also counts the
# pages of the shared libraries (OpenSSL, libstdc++) that other processes map as well; it is
# shown beside it.
PRIVATE_MIB = 8
# Flushes to disk of the log-position files per program and minute with its lines flowing (one
# save, two flushes, at most every 10 s).
POSITION_FSYNCS_PER_PROGRAM_MINUTE = 15

rows = []


def row(figure, value, aim="—", met=None):
    rows.append((figure, value, aim, "" if met is None else ("yes" if met else "NO")))


def load_json(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


def load_lines(path):
    try:
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
    except (OSError, ValueError):
        return []


def family(name):
    return name.split("/")[0]


def arguments(name):
    # The numeric arguments of a run name ("BM_X/16384/real_time" -> [16384]).
    return [int(n) for n in re.findall(r"/(?:\w+:)?(\d+)", name)]


def headline(bench):
    """The figure a benchmark run is read by, and its unit."""
    if "us_per_line" in bench:
        return bench["us_per_line"], "µs/line"
    if "peak_growth_mib" in bench:
        return bench["peak_growth_mib"], "MiB"
    if "peak_resident_mib" in bench:
        return bench["peak_resident_mib"], "MiB"
    if "answer_ms" in bench:
        return bench["answer_ms"], "ms"
    if "bytes_per_second" in bench:
        return bench["bytes_per_second"] / 1e6, "MB/s"
    time = bench["real_time"] if "/real_time" in bench["name"] else bench["cpu_time"]
    return time, bench["time_unit"]


def benchmarks(out):
    runs = {}
    for path in sorted(out.glob("*_bench.json")):
        data = load_json(path)
        if not data:
            row(path.stem, "missing (the benchmark failed)")
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") == "iteration" and "error_occurred" not in b:
                runs[b["name"]] = b
    # One headline per family: its largest case.
    by_family = {}
    for name, b in runs.items():
        f = family(name)
        if f not in by_family or arguments(name) > arguments(by_family[f]["name"]):
            by_family[f] = b
    for f, b in sorted(by_family.items()):
        if f.startswith("BM_Raw"):
            continue  # references, shown in the ratios below
        value, unit = headline(b)
        aim = FAMILY_AIMS.get(f)
        if aim and aim[0] == unit:
            row(b["name"], f"{value:.3g} {unit}", f"{aim[1]} {unit}", aim[2](value))
        else:
            row(b["name"], f"{value:.3g} {unit}")
    # Every case of a shipping family carries the shipping aim.
    for name, b in sorted(runs.items()):
        aim = FAMILY_AIMS.get(family(name))
        if aim and b is not by_family[family(name)]:
            value, unit = headline(b)
            row(name, f"{value:.3g} {unit}", f"{aim[1]} {unit}", aim[2](value))
    return runs


def ratios(runs, out):
    for noise, raw in (("BM_NoiseSealOpen", "BM_RawSealOpen"), ("BM_NoiseSeal", "BM_RawSeal")):
        for size in (1024, 16384, 65519):
            a, b = runs.get(f"{noise}/{size}"), runs.get(f"{raw}/{size}")
            if a and b and b.get("bytes_per_second"):
                row(f"{noise}/{size} ÷ raw OpenSSL ChaCha20-Poly1305",
                    f"{a['bytes_per_second'] / b['bytes_per_second']:.2f}×")
    terminal = [b for n, b in runs.items() if family(n) == "BM_ShellOutputThroughput"]
    ssh = load_json(out / "ssh" / "result.json")
    if terminal and ssh:
        best = max(terminal, key=lambda b: arguments(b["name"]))
        ours = best["bytes_per_second"]
        row("OpenSSH over loopback with a pty", f"{ssh['bytes_per_second'] / 1e6:.3g} MB/s")
        row(f"{best['name']} ÷ OpenSSH", f"{ours / ssh['bytes_per_second']:.2f}×")
    else:
        row("terminal output ÷ OpenSSH", "missing")


def idle(out):
    lines = [l for l in load_lines(out / "idle.jsonl") if l.get("kind") == "idle"]
    if not lines:
        row("idle agent", "missing (see idle.err)")
    for l in lines:
        where = f"idle {l['state']}, {l['cpus']} CPUs"
        cpu = max(l["cpu_pct"])
        row(f"{where}: CPU, % of one core", f"{cpu:.2f}", "≤ 0.5", cpu <= 0.5)
        if "children_cpu_pct" in l:
            row(f"{where}: CPU of its child processes, % of one core", f"{max(l['children_cpu_pct']):.2f}")
        private = l["private_kib"] / 1024
        row(f"{where}: private memory", f"{private:.1f} MiB", f"≤ {PRIVATE_MIB} MiB", private <= PRIVATE_MIB)
        row(f"{where}: resident memory", f"{l['rss_kib'] / 1024:.1f} MiB")
        row(f"{where}: context switches", f"{max(l['ctx_per_s']):.0f} /s")
        row(f"{where}: threads", f"{l['threads']}")
        if "position_fsyncs_per_program_minute" in l:
            fsyncs = l["position_fsyncs_per_program_minute"]
            figure = f"{where}: position file fsyncs per program per minute"
            aim = f"≤ {POSITION_FSYNCS_PER_PROGRAM_MINUTE}"
            if fsyncs is None:
                row(figure, "missing (strace could not watch the agent)", aim)
            else:
                row(figure, f"{fsyncs:.1f}", aim, fsyncs <= POSITION_FSYNCS_PER_PROGRAM_MINUTE)


def soak(out):
    lines = [l for l in load_lines(out / "soak.jsonl") if l.get("kind") == "soak"]
    if not lines:
        row("soak", "missing (see soak.err)")
        return
    s = lines[-1]
    life = f"{s['life_minutes']:.0f} min of life at scale {s['scale']}"
    row(f"soak ({life}): private start → end",
        f"{s['private_start_kib'] / 1024:.2f} → {s['private_end_kib'] / 1024:.2f} MiB", f"≤ {PRIVATE_MIB} MiB",
        s["private_end_kib"] <= PRIVATE_MIB * 1024)
    row(f"soak: resident start → end", f"{s['rss_start_kib'] / 1024:.1f} → {s['rss_end_kib'] / 1024:.1f} MiB")
    for key, what in (("rss_slope_kib_per_hour", "resident"), ("private_slope_kib_per_hour", "private")):
        row(f"soak: {what} memory slope", f"{s[key]:+.0f} KiB/h", f"flat (≤ {FLAT_KIB_PER_HOUR} KiB/h)",
            s[key] <= FLAT_KIB_PER_HOUR)


def main():
    out = pathlib.Path(sys.argv[1])
    try:
        size = int((out / "size.txt").read_text())
        row("stripped agent binary", f"{size / 1e6:.2f} MB ({size} bytes)", "≤ 5 MB", size <= 5_000_000)
    except (OSError, ValueError):
        row("stripped agent binary", "missing")
    idle(out)
    soak(out)
    runs = benchmarks(out)
    ratios(runs, out)

    headers = ("figure", "value", "aim", "met")
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]
    line = "| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |"
    print(line)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
    missed = [r for r in rows if r[3] == "NO"]
    print("\naims missed: " + (", ".join(r[0] for r in missed) if missed else "none"))


if __name__ == "__main__":
    main()
