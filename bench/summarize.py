#!/usr/bin/env python3
"""Turns the raw results of bench/compare.sh or bench/uploads.sh into Markdown tables.

Input: a tab-separated file of "test, server, round, value" lines (one per measured cell), and an
optional file of "test, server, errors" lines (failed or non-2xx requests of the load generator).
Output: one table row per test and server with the median, the spread (min-max) and the ratio of
medians to nginx in the same run, then the budgets with the ratios they are judged by. `--set`
chooses the tests and budgets: those of compare.sh (the default) or of uploads.sh.
"""

import argparse
import statistics
import sys
from collections import defaultdict

# Test id -> (title, unit, higher is better). In the order the table shows them.
TESTS = {
    "1k_close_c1": ("1 KB file, new connection per request, c=1", "req/s", True),
    "1k_close_c16": ("1 KB file, new connection per request, c=16", "req/s", True),
    "1k_close_c64": ("1 KB file, new connection per request, c=64", "req/s", True),
    "p99_c64": ("p99 latency, 1 KB file, new connection per request, c=64", "ms", False),
    "10m_c4": ("10 MiB file, c=4", "MiB/s", True),
    "ka_1k_c16": ("1 KB, keep-alive, c=16", "req/s", True),
    "idle_rss": ("resident memory growth, idle connections held", "MiB", False),
    "idle_rss_held": ("resident memory while idle connections are held", "MiB", False),
    "tls_new_c1": ("full TLS handshakes (RSA) + 1 KB GET (openssl s_time -new), c=1", "handshakes/s", True),
    "tls_new_c4": ("full TLS handshakes (RSA) + 1 KB GET (openssl s_time -new), c=4", "handshakes/s", True),
    "tls_new_ec_c1": ("full TLS handshakes (ECDSA) + 1 KB GET (openssl s_time -new), c=1", "handshakes/s", True),
    "tls_new_ec_c4": ("full TLS handshakes (ECDSA) + 1 KB GET (openssl s_time -new), c=4", "handshakes/s", True),
    "https_close_c16": ("HTTPS 1 KB file, new connection per request (TLS session resumed), c=16", "req/s", True),
}
UPLOAD_TESTS = {
    "upload_put": ("upload of one file by curl over loopback, written to disk", "MiB/s", True),
    "upload_rss": ("resident memory growth while the large upload streams in", "MiB", False),
    "upload_rss_peak": ("resident memory at its peak during the large upload", "MiB", False),
}
REFERENCE = "nginx"
SERVER_ORDER = ["httpserver", "httpserver multipart", "httpserver --no-log", "engine_keepalive", "nginx",
                "python http.server", "pipe copy (limit)"]

# (description, test, server, reference server, kind, limit): kind "min" wants value/reference at
# least the limit, "max" at most the limit, "abs" the server's own median at most the limit, "below" the
# server's own median under the limit.
BUDGETS = [
    ("1 KB new connection, c=1: at least 1.0x nginx", "1k_close_c1", "httpserver", REFERENCE, "min", 1.0),
    ("1 KB new connection, c=16: at least 1.0x nginx", "1k_close_c16", "httpserver", REFERENCE, "min", 1.0),
    ("1 KB new connection, c=64: at least 1.0x nginx", "1k_close_c64", "httpserver", REFERENCE, "min", 1.0),
    ("p99 latency, c=64: at most 1.2x nginx", "p99_c64", "httpserver", REFERENCE, "max", 1.2),
    ("10 MiB file: at least 1.0x nginx", "10m_c4", "httpserver", REFERENCE, "min", 1.0),
    ("engine keep-alive, c=16: at least 0.8x nginx keep-alive", "ka_1k_c16", "engine_keepalive", REFERENCE,
     "min", 0.8),
    ("application keep-alive, c=16: at least 1.0x nginx keep-alive", "ka_1k_c16", "httpserver", REFERENCE,
     "min", 1.0),
    ("idle connections: resident memory growth at most 16 MiB", "idle_rss", "httpserver", None, "abs", 16.0),
    ("full TLS handshakes (RSA), c=1: at least 1.0x nginx", "tls_new_c1", "httpserver", REFERENCE, "min", 1.0),
    ("full TLS handshakes (RSA), c=4: at least 1.0x nginx", "tls_new_c4", "httpserver", REFERENCE, "min", 1.0),
    ("full TLS handshakes (ECDSA), c=1: at least 1.0x nginx", "tls_new_ec_c1", "httpserver", REFERENCE, "min",
     1.0),
    ("full TLS handshakes (ECDSA), c=4: at least 1.0x nginx", "tls_new_ec_c4", "httpserver", REFERENCE, "min",
     1.0),
    ("log on costs at most 10% (log on / --no-log, c=16)", "1k_close_c16", "httpserver",
     "httpserver --no-log", "min", 0.9),
]
UPLOAD_BUDGETS = [
    ("PUT: at least 1.0x nginx's PUT", "upload_put", "httpserver", REFERENCE, "min", 1.0),
    ("multipart form post: at least 0.9x httpserver's own PUT", "upload_put", "httpserver multipart",
     "httpserver", "min", 0.9),
    ("resident memory during the large upload: grows by less than 16 MiB", "upload_rss", "httpserver", None,
     "below", 16.0),
]
SETS = {"compare": (TESTS, BUDGETS), "uploads": (UPLOAD_TESTS, UPLOAD_BUDGETS)}


def number(value):
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def load(path):
    rounds = defaultdict(dict)  # (test, server) -> {round: value}
    with open(path) as results:
        for line in results:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 4 or not fields[3]:
                continue
            test, server, round_number, value = fields
            rounds[(test, server)][int(round_number)] = float(value)
    return rounds


def load_errors(path):
    errors = defaultdict(int)
    if path:
        try:
            with open(path) as lines:
                for line in lines:
                    fields = line.rstrip("\n").split("\t")
                    if len(fields) == 3:
                        errors[(fields[0], fields[1])] += int(fields[2])
        except FileNotFoundError:
            pass
    return errors


def median(values):
    return statistics.median(values) if values else None


def paired_ratios(rounds, test, server, reference):
    """value/reference for every round in which both were measured."""
    mine, theirs = rounds.get((test, server), {}), rounds.get((test, reference), {})
    return [mine[r] / theirs[r] for r in sorted(mine) if r in theirs and theirs[r] > 0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("--errors")
    parser.add_argument("--set", choices=sorted(SETS), default="compare")
    args = parser.parse_args()
    tests, budgets = SETS[args.set]
    rounds = load(args.results)
    errors = load_errors(args.errors)
    servers = sorted({server for (_, server) in rounds},
                     key=lambda s: SERVER_ORDER.index(s) if s in SERVER_ORDER else len(SERVER_ORDER))

    print("| Test | Server | Median | Spread (min-max) | Rounds | vs nginx | Errors |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for test, (title, unit, _) in tests.items():
        reference = median(list(rounds.get((test, REFERENCE), {}).values()))
        for server in servers:
            values = list(rounds.get((test, server), {}).values())
            if not values:
                continue
            middle = median(values)
            ratio = f"{middle / reference:.2f}x" if reference else "-"
            print(f"| {title} | {server} | {number(middle)} {unit} | {number(min(values))}-{number(max(values))}"
                  f" | {len(values)} | {ratio} | {errors.get((test, server), 0)} |")

    print()
    print("| Budget | Measured | Per-round range | Verdict |")
    print("|---|---:|---:|---|")
    for description, test, server, reference, kind, limit in budgets:
        mine = median(list(rounds.get((test, server), {}).values()))
        if mine is None:
            print(f"| {description} | not measured | - | - |")
            continue
        if kind in ("abs", "below"):
            values = list(rounds[(test, server)].values())
            measured, spread = mine, f"{number(min(values))}-{number(max(values))} {tests[test][1]}"
            ok = measured <= limit if kind == "abs" else measured < limit
            text = f"{number(measured)} {tests[test][1]}"
        else:
            theirs = median(list(rounds.get((test, reference), {}).values()))
            if not theirs:
                print(f"| {description} | no {reference} figure | - | - |")
                continue
            measured = mine / theirs
            pairs = paired_ratios(rounds, test, server, reference)
            spread = f"{min(pairs):.2f}-{max(pairs):.2f}x" if pairs else "-"
            ok = measured >= limit if kind == "min" else measured <= limit
            text = f"{measured:.2f}x"
        print(f"| {description} | {text} | {spread} | {'met' if ok else 'missed'} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
