#!/usr/bin/env python3
"""Writes the benchmark corpora into a folder, deterministically (seeded).

    gen_corpus.py OUT [--only pages|big|library] [--seed N]

pages/    2,000 realistic templates of about 4 KB each, with a few shared
          components they import.
big/      one template of about 20 MB.
library/  200 components, each importing about three others, and 2,000
          pages each importing about ten of them.
"""
import argparse
import os
import random

WORDS = ("alpha beta gamma delta order invoice customer report summary detail "
         "status total amount price shipping account profile settings search "
         "archive message notice update review").split()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def block(rng, i):
    """One realistic chunk of page markup: about 400 bytes."""
    kind = i % 5
    w = rng.choice(WORDS)
    if kind == 0:
        return (f'<section class="{w}">\n  <h2>{{{{ page.{w}_title|title }}}}</h2>\n'
                f'  <p class="lead">{words(rng, 12)}</p>\n'
                f'  <p>{{{{ user.name|default("guest") }}}} - {{{{ user.email|lower }}}}</p>\n</section>\n')
    if kind == 1:
        return (f'{{% if user.is_admin and items|length > {rng.randint(1, 9)} %}}\n'
                f'  <div class="admin">{words(rng, 8)} {{{{ items|length }}}}</div>\n'
                f'{{% elif user %}}\n  <div>{words(rng, 6)}</div>\n'
                f'{{% else %}}\n  <div class="anon">{words(rng, 5)}</div>\n{{% endif %}}\n')
    if kind == 2:
        return (f'<ul class="{w}-list">\n{{% for item in items %}}\n'
                f'  <li class="{{{{ loop.cycle("odd", "even") }}}}">{{{{ loop.index }}}}. '
                f'{{{{ item.name|e }}}} <span>{{{{ item.price|round(2) }}}}</span></li>\n'
                f'{{% else %}}\n  <li>{words(rng, 4)}</li>\n{{% endfor %}}\n</ul>\n')
    if kind == 3:
        return (f'{{% set {w}_total = items|sum(attribute="price") %}}\n'
                f'<p class="total">{words(rng, 6)}: {{{{ {w}_total }}}} '
                f'{{{{ "%.2f"|format({w}_total) }}}}</p>\n<p>{words(rng, 14)}</p>\n')
    return (f'<table class="{w}">\n  <tr><th>{words(rng, 2)}</th><th>{words(rng, 2)}</th></tr>\n'
            f'{{% for row in rows if row.visible %}}\n'
            f'  <tr><td>{{{{ row.label|upper }}}}</td><td>{{{{ row["value"] ~ " units" }}}}</td></tr>\n'
            f'{{% endfor %}}\n</table>\n')


def component(name, imports, rng):
    head = ['{# def title, items=[], user=none, href="#" #}']
    for alias, rel in imports:
        head.append(f'{{# import "{rel}" as {alias} #}}')
    head.append(f'{{# css "{name.lower()}.css" #}}')
    body = [f'<div class="{name.lower()}">\n  <h3><a href="{{{{ href }}}}">{{{{ title|title }}}}</a></h3>\n'
            '  {% slot body %}<p>' + words(rng, 8) + '</p>{% endslot %}\n']
    for alias, _ in imports:
        body.append(f'  <{alias} title={{{{ title ~ "{alias}" }}}} items={{{{ items }}}} />\n')
    body.append('  {% for item in items %}<span>{{ item.name }}</span>{% endfor %}\n</div>\n')
    return "\n".join(head) + "\n" + "".join(body)


def page(rng, imports, target_size, index):
    head = ['{# def page, user, items=[], rows=[] #}']
    for alias, rel in imports:
        head.append(f'{{# import "{rel}" as {alias} #}}')
    out = ["\n".join(head), "\n<!doctype html>\n<main>\n"]
    size = sum(len(s) for s in out)
    i = index
    while size < target_size:
        if imports and i % 4 == 3:
            alias = imports[i % len(imports)][0]
            piece = (f'<{alias} title="{rng.choice(WORDS)}" items={{{{ items }}}} user={{{{ user }}}}>\n'
                     f'  {{% fill body %}}<p>{words(rng, 10)}</p>{{% endfill %}}\n</{alias}>\n')
        else:
            piece = block(rng, i)
        out.append(piece)
        size += len(piece)
        i += 1
    out.append("</main>\n")
    return "".join(out)


def make_pages(root, rng):
    comps = [f"Widget{i}" for i in range(8)]
    for i, name in enumerate(comps):
        write(os.path.join(root, "components", f"{name.lower()}.vt"), component(name, [], rng))
    for i in range(2000):
        chosen = rng.sample(comps, 3)
        imports = [(c, f"../../components/{c.lower()}.vt") for c in chosen]
        write(os.path.join(root, "site", f"s{i // 100:02d}", f"page{i:04d}.vt"), page(rng, imports, 4000, i))


def make_big(root, rng):
    write(os.path.join(root, "big.vt"), page(rng, [], 20 * 1024 * 1024, 0))


def make_library(root, rng):
    n = 200
    for i in range(n):
        # Import only lower-numbered components: a deep, shared, acyclic graph.
        deps = rng.sample(range(i), min(3, i))
        imports = [(f"C{d}", f"./c{d:03d}.vt") for d in deps]
        write(os.path.join(root, "lib", f"c{i:03d}.vt"), component(f"C{i}", imports, rng))
    for i in range(2000):
        deps = rng.sample(range(n), 10)
        imports = [(f"C{d}", f"../../lib/c{d:03d}.vt") for d in deps]
        write(os.path.join(root, "pages", f"p{i // 100:02d}", f"page{i:04d}.vt"), page(rng, imports, 1500, i))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--only", choices=("pages", "big", "library"))
    ap.add_argument("--seed", type=int, default=2026)
    args = ap.parse_args()
    makers = {"pages": make_pages, "big": make_big, "library": make_library}
    for name, make in makers.items():
        if args.only in (None, name):
            make(os.path.join(args.out, name), random.Random(f"{args.seed}:{name}"))


if __name__ == "__main__":
    main()
