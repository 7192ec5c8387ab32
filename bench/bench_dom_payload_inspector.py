"""Timings of the HTML inspector.

    PYTHONPATH=src python3 bench/bench_dom_payload_inspector.py

1. analyze() on seeded pages of 10 KB to 1 MB, beside the parse alone.
2. The hiding-style search on style values up to 100 KB built to make the
   clip-rectangle entry backtrack: the pass, the host pattern, and that entry
   as first written.
3. The hidden-content pass on nested hidden elements, beside get_text called
   element by element.
"""

import asyncio
import random
import re

from bs4 import BeautifulSoup

from velquora_tessaron_selfhost._engine.analyzers import dom_payload_inspector as dpi

from timing import best_ms

WORDS = "the quick brown fox jumps over lazy dogs while page content flows onward".split()
STYLES = ["color:#333", "display:none", "margin:0 auto", "font-size:14px", "opacity:0",
          "background-color:#fff", "line-height:1.4", "clip:rect(0 0 0 0)", "overflow:auto"]


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def seeded_page(size, seed=1):
    rng = random.Random(seed)
    blocks = []
    total = 0
    while total < size:
        roll = rng.random()
        if roll < 0.5:
            block = f"<p>{sentence(rng, 12)} <a href='/x/{rng.randint(0, 999)}'>link</a></p>"
        elif roll < 0.7:
            block = f'<div style="{rng.choice(STYLES)}"><span>{sentence(rng, 8)}</span></div>'
        elif roll < 0.8:
            block = f'<section data-info="{sentence(rng, 14)}"><h2>{sentence(rng, 4)}</h2></section>'
        elif roll < 0.88:
            block = f"<!-- {sentence(rng, 6)} -->"
        elif roll < 0.94:
            block = f'<ul aria-hidden="true"><li>{sentence(rng, 5)}</li><li>{sentence(rng, 5)}</li></ul>'
        else:
            block = f"<div hidden><table><tr><td>{sentence(rng, 6)}</td></tr></table></div>"
        blocks.append(block)
        total += len(block)
    head = f'<meta name="description" content="{sentence(rng, 10)}">'
    return f"<html><head>{head}</head><body>{''.join(blocks)}</body></html>"




def bench_pages():
    print("analyze() on seeded pages (best of 3, ms)")
    print(f"{'page':>8} {'parse lxml':>11} {'analyze':>9} {'hidden finds':>13} {'verdict':>10}")
    inspector = dpi.DomPayloadInspector()
    for size in (10_000, 100_000, 1_000_000):
        html = seeded_page(size)
        parse = best_ms(lambda: BeautifulSoup(html, "lxml"), 3)
        result = None

        def run():
            nonlocal result
            result = asyncio.run(inspector.analyze(html))

        total = best_ms(run, 3)
        print(f"{size // 1000:>6}KB {parse:>11.1f} {total:>9.1f} "
              f"{len(result.hidden_injections):>13} {result.verdict:>10}")


BACKTRACKING_CLIP = re.compile(r"(?:^|;)\s*clip\s*:\s*rect\s*\(\s*0[^)]*0[^)]*0[^)]*0\s*\)", re.I)


def repeated(unit, size):
    return (unit * (size // len(unit) + 1))[:size]


# Style values of `size` characters, most of them built to make the clip
# rectangle as first written backtrack.
STYLE_SHAPES = {
    "unclosed rectangles": lambda size: repeated(";clip:rect(0 0 0 0 0 ", size),
    "closed at the end": lambda size: repeated(";clip:rect(0 0 0 0 0 ", size - 1) + ")",
    "padded rectangle": lambda size: "clip:rect(0" + " " * (size - 17) + "0 0 0)",
    "visible declarations": lambda size: repeated(
        "color:#333;margin:0 auto;font-size:14px;line-height:1.4;background-color:#fff;", size),
}


def bench_styles():
    print("\nhiding-style search of one style value (ms): the pass on a one-element page,")
    print("the host pattern `_CSS_HIDE_RE`, and the clip row as first written")
    print(f"{'style':>22} {'size':>8} {'pass':>8} {'host':>8} {'first written':>14}")
    inspector = dpi.DomPayloadInspector()
    for shape, make in STYLE_SHAPES.items():
        for size in (400, 1_600, 100_000):
            style = make(size)
            soup = BeautifulSoup("<p>words</p>", "html.parser")
            soup.p["style"] = style
            ours = best_ms(lambda: inspector._analyze_hidden_content(soup), 3)
            host = best_ms(lambda: dpi._CSS_HIDE_RE.search(style), 3)
            if size <= 1_600:
                old = f"{best_ms(lambda: BACKTRACKING_CLIP.search(style), 1):.1f}"
            else:
                old = "(skipped)"
            print(f"{shape:>22} {size:>8} {ours:>8.2f} {host:>8.2f} {old:>14}")


def bench_nesting():
    print("\nhidden-content pass on nested hidden elements (html.parser, ms)")
    print(f"{'depth':>7} {'pass':>9} {'get_text per element':>22}")
    inspector = dpi.DomPayloadInspector()
    for depth in (250, 1_000, 4_000):
        html = "<div hidden>" * depth + "core " * 50 + "</div>" * depth
        soup = BeautifulSoup(html, "html.parser")
        ours = best_ms(lambda: inspector._analyze_hidden_content(soup), 3)
        if depth <= 1_000:
            naive = best_ms(lambda: [d.get_text(" ", strip=True)[:500]
                                        for d in soup.find_all(hidden=True)], 1)
            naive_text = f"{naive:.1f}"
        else:
            naive_text = "(skipped: quadratic)"
        print(f"{depth:>7} {ours:>9.1f} {naive_text:>22}")


if __name__ == "__main__":
    bench_pages()
    bench_styles()
    bench_nesting()
