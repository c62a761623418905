#!/usr/bin/env python3
"""Does vantle's time grow linearly with hostile input? A benchmark, not a test.

    linear_time.py --vantle BUILD/vantle [--runs 3] [--scale 1.0] [--only NAME ...] [--keep DIR]

Each case writes a folder whose size is a number of repeated units (an
attribute, an import, a css entry, an elif branch, a byte of text that starts
nothing, ...) at two sizes, ten times apart, and runs vantle on it. It prints
the median processor time of RUNS runs (after one warm-up), the time per unit at
both sizes and their ratio: about 1 means linear, about 10 quadratic. A ratio
above GROWS_AT is flagged. --scale multiplies every size (0.1 for a quick
look); --only picks cases by name.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

# A per-unit time this many times higher at the larger size is flagged.
# Linear work stays near 1; hash tables that outgrow the processor caches at
# a million entries drift up to about 2.5 (memory-bound, not more work per
# unit); quadratic work is near 10.
GROWS_AT = 3.0


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def repeat(unit, n):
    """`unit` formatted with i for i in range(n), joined."""
    return "".join(unit.format(i=i) for i in range(n))


# Each case: (name, unit description, small size, large size, writer). A
# writer fills the folder with n units. Every case's folder compiles without
# errors unless its description says it fails.

def tag_attributes(d, n):
    write(f"{d}/c.vt", "C")
    write(f"{d}/page.vt", '{# import "./c.vt" as C #}\n<C' + repeat(' a{i}="v"', n) + " />\n")


def import_aliases(d, n):
    write(f"{d}/c.vt", "C")
    write(f"{d}/page.vt", repeat('{{# import "./c.vt" as C{i} #}}\n', n) + f"<C{n - 1} />\n")


def css_entries(d, n):
    # 100 components of n / 100 entries each; every entry appears in two
    # components (once in other letter case), so half are de-duplicated.
    parts, per = 100, max(n // 100, 1)
    for p in range(parts):
        first = (p // 2) * per
        entries = ", ".join((f"s{k}.css" if p % 2 else f"S{k}.CSS") for k in range(first, first + per))
        write(f"{d}/lib/c{p}.vt", f"{{# css {entries} #}}\n{{# js j{p}.js, J{p}.JS #}}\nC{p}")
    imports = "".join(f'{{# import "lib/c{p}.vt" as C{p} #}}\n' for p in range(parts))
    write(f"{d}/page.vt", imports + "".join(f"<C{p} />" for p in range(parts)))


def elif_branches(d, n):
    write(f"{d}/page.vt", "{% if x == -1 %}a" + repeat("{{% elif x == {i} %}}b{i}", n) + "{% endif %}\n")


def lone_braces(d, n):
    write(f"{d}/page.vt", "{ " * (n // 2) + "{")


def lone_tag_starts(d, n):
    write(f"{d}/page.vt", "<A" * (n // 2) + "<A.B-c:d$e" + "<" * (n // 2))


def unclosed_statements(d, n):
    # Fails: nesting too deep at the 257th statement; the rest is never read.
    write(f"{d}/page.vt", "{% if x %}" * n)


def unclosed_constructs(d, n):
    # Each file fails at its one unclosed construct after scanning to the end.
    unit = n // 6
    write(f"{d}/expr.vt", "{{ " + "(" * unit)
    write(f"{d}/string.vt", "{{ '" + "}}" * (unit // 2))
    write(f"{d}/stmt.vt", '{% if "' + "%}" * (unit // 2))
    write(f"{d}/raw.vt", "{% raw %}" + "{% endraw x %}" * (unit // 14))
    write(f"{d}/comment.vt", "{#" + "{# #" * (unit // 4))
    write(f"{d}/tag.vt", "<A" + repeat(' a{i}="1"', unit // 10))


def nested_tags_and_blocks(d, n):
    # Nesting to the limit again and again: n units, 240 deep each time.
    depth = 240
    level = "<C>{% filter f %}"
    close = "{% endfilter %}</C>"
    reps = max(n // depth, 1)
    write(f"{d}/c.vt", "C")
    write(f"{d}/page.vt", '{# import "./c.vt" as C #}\n' + (level * (depth // 2) + "x" + close * (depth // 2)) * reps)


def component_uses(d, n):
    write(f"{d}/c.vt", "{# def x #}{{ x }}{% slot s %}{% endslot %}")
    write(f"{d}/page.vt", '{# import "./c.vt" as C #}\n' + repeat('<C x={{{{ {i} }}}}>{{% fill s %}}b{{% endfill %}}</C>', n))


def expression_chains(d, n):
    # Flat chains: one node however long.
    unit = n // 5
    write(f"{d}/concat.vt", "{{ x" + " ~ x" * unit + " }}")
    write(f"{d}/compare.vt", "{{ x" + " < x" * unit + " }}")
    write(f"{d}/list.vt", "{{ [" + "x, " * unit + "] }}")
    write(f"{d}/call.vt", "{{ f(" + repeat("a{i}=x, ", unit) + ") }}")
    write(f"{d}/strings.vt", "{{ " + "'a' " * unit + "}}")


def colliding_function_names(d, n):
    # Every file maps to the same function name base: _c_a_..._a.
    bits = max((n - 1).bit_length(), 1)
    for i in range(n):
        name = "a" + "".join("+-"[(i >> b) & 1] + "a" for b in range(bits))
        write(f"{d}/{name}.vt", "x")


def whitespace_control(d, n):
    write(f"{d}/page.vt", "{% set x = 1 %}" + " \n {{- x -}} \n " * n)


def set_names(d, n):
    write(f"{d}/page.vt", "{% set v0 = 0 %}" + repeat("{{% set v{i}1 = v{i} + 1 %}}{{{{ v{i}1 }}}}", n))


def tag_fills(d, n):
    write(f"{d}/c.vt", "C")
    write(f"{d}/page.vt", '{# import "./c.vt" as C #}\n<C>' + repeat("{{% fill f{i} %}}x{{% endfill %}}", n) + "</C>")


def broken_chain(d, n):
    # Each file imports the next; the last is broken, so every file fails.
    for i in range(n):
        nxt = f'{{# import "./f{i + 1:06d}.vt" as N #}}<N />' if i + 1 < n else "{{ x"
        write(f"{d}/f{i:06d}.vt", nxt)


def long_text(d, n):
    write(f"{d}/page.vt", "Lorem ipsum dolor sit amet\n" * (n // 27) + "{{ x }}\n")


CASES = [
    ("attributes", "attributes of one tag", 10**5, 10**6, tag_attributes),
    ("imports", "import aliases of one file", 10**5, 10**6, import_aliases),
    ("css", "css entries in 100 components", 10**5, 10**6, css_entries),
    ("elif", "elif branches", 10**5, 10**6, elif_branches),
    ("braces", "bytes of `{ ` that start nothing", 10**6, 10**7, lone_braces),
    ("tag-starts", "bytes of `<A` that start nothing", 10**6, 10**7, lone_tag_starts),
    ("unclosed-if", "unclosed if statements (fails)", 10**5, 10**6, unclosed_statements),
    ("unclosed", "bytes of unclosed constructs (fails)", 10**6, 10**7, unclosed_constructs),
    ("nested", "levels of nested tags and filters", 10**5, 10**6, nested_tags_and_blocks),
    ("uses", "uses of one component with a fill", 10**5, 10**6, component_uses),
    ("chains", "links of flat expression chains", 10**5, 10**6, expression_chains),
    ("names", "files with one function name", 10**4, 10**5, colliding_function_names),
    ("trims", "expressions trimming the text around them", 10**5, 10**6, whitespace_control),
    ("sets", "set statements, each name read once", 10**5, 10**6, set_names),
    ("fills", "fills of one tag", 10**5, 10**6, tag_fills),
    ("text", "bytes of plain text", 10**6, 10**7, long_text),
    ("broken-chain", "files of an import chain with a broken end (fails)", 10**3, 10**4, broken_chain),
]


def run_once(vantle, folder):
    """The processor time (user + system) of one run, and its summary line.
    Processor time rather than wall time: other work on a shared machine
    stretches the wall clock but not the time the process itself used."""
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([vantle, folder], stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        err.seek(0)
        lines = err.read().decode(errors="replace").splitlines()
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1) or not lines:
        sys.exit(f"vantle failed ({code}) on {folder}:\n" + "\n".join(lines[-20:]))
    return usage.ru_utime + usage.ru_stime, lines[-1]


def measure(vantle, folder, runs):
    run_once(vantle, folder)  # warm-up: file cache and page cache
    times = []
    for _ in range(runs):
        cpu, summary = run_once(vantle, folder)
        times.append(cpu)
    return statistics.median(times), summary


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vantle", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", nargs="*", help="case names to run")
    ap.add_argument("--keep", help="write the inputs here and keep them")
    args = ap.parse_args()
    cases = [c for c in CASES if not args.only or c[0] in args.only]
    print(f"processor time, median of {args.runs} runs after one warm-up; ratio = per-unit time at the large size / "
          f"at the small size (flagged above {GROWS_AT})")
    print(f"{'case':12} {'small':>9} {'time':>9} {'per unit':>10} | {'large':>9} {'time':>9} {'per unit':>10} | "
          f"{'ratio':>5}  summary of the large run")
    flagged = []
    with tempfile.TemporaryDirectory(prefix="vantle-linear-") as tmp:
        root = args.keep or tmp
        for name, what, small, large, writer in cases:
            results = []
            for n in (max(int(small * args.scale), 1), max(int(large * args.scale), 1)):
                folder = os.path.join(root, f"{name}-{n}")
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                writer(folder, n)
                wall, summary = measure(args.vantle, folder, args.runs)
                results.append((n, wall, summary))
                if not args.keep:
                    shutil.rmtree(folder)
            (n1, t1, _), (n2, t2, summary) = results
            u1, u2 = t1 / n1, t2 / n2
            ratio = u2 / u1
            mark = "  GROWS" if ratio > GROWS_AT else ""
            if mark:
                flagged.append(name)
            print(f"{name:12} {n1:9d} {t1 * 1e3:7.1f}ms {u1 * 1e9:8.1f}ns | {n2:9d} {t2 * 1e3:7.1f}ms "
                  f"{u2 * 1e9:8.1f}ns | {ratio:5.2f}{mark}  {summary}   ({what})", flush=True)
    print("faster than linear growth in: " + (", ".join(flagged) if flagged else "none"))


if __name__ == "__main__":
    main()
