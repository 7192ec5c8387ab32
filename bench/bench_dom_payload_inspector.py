"""Timings of the HTML inspector, beside its passes in plain Python.

    PYTHONPATH=src .venv/bin/python bench/bench_dom_payload_inspector.py

1. analyze() on seeded pages of 10 KB, 100 KB and 1 MB: the parse alone, the
   whole analyze(), the four passes (analyze() less the parse) as a ratio to
   the parse, and each pass beside the plain-Python reference
   (tests/reference/dom_payload_inspector.py) on the same tree.
2. The URL, form and script passes on 100 KB and 1 MB pages of repeated
   near-misses, beside the reference: time per megabyte stays flat.
3. The hiding-style search on style values up to 100 KB built to make the
   clip-rectangle entry backtrack: the pass, the host pattern, and that entry
   as first written.
4. The hidden-content pass on nested hidden elements, beside get_text called
   element by element.
5. analyze() on pages of many forms with each parser: the library's parse
   alone beside the passes on the parsed tree and the reference passes on
   the same tree; then the form pass on unclosed forms, which html.parser
   nests.
"""

import asyncio
import random
import re

from bs4 import BeautifulSoup

from velquora_tessaron_selfhost._engine.analyzers import dom_payload_inspector as dpi

from timing import best_ms

import tests_on_path  # noqa: F401
from reference import dom_payload_inspector as ref

WORDS = "the quick brown fox jumps over lazy dogs while page content flows onward".split()
STYLES = ["color:#333", "display:none", "margin:0 auto", "font-size:14px", "opacity:0",
          "background-color:#fff", "line-height:1.4", "clip:rect(0 0 0 0)", "overflow:auto"]


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def seeded_block(rng):
    roll = rng.random()
    if roll < 0.3:
        return f"<p>{sentence(rng, 12)} <a href='/x/{rng.randint(0, 999)}'>link</a></p>"
    if roll < 0.4:
        return (f'<p><a href="https://docs.example.org/{rng.randint(0, 99)}/caf%C3%A9">doc</a> '
                f'<a href="javascript:void(0)" onclick="toggle({rng.randint(0, 9)})">more</a> '
                f'<img src="data:image/png;base64,iVBORw0KGgo{rng.randint(0, 9)}"></p>')
    if roll < 0.5:
        return (f'<form action="/search/{rng.randint(0, 99)}"><input name="q" value="{sentence(rng, 5)}">'
                f'<input type="hidden" name="t" value="{rng.randint(0, 10**9)}"></form>')
    if roll < 0.55:
        return f"<script>function f{rng.randint(0, 999)}(x) {{ return x + {rng.randint(0, 9)}; }}</script>"
    if roll < 0.7:
        return f'<div style="{rng.choice(STYLES)}"><span>{sentence(rng, 8)}</span></div>'
    if roll < 0.8:
        return f'<section data-info="{sentence(rng, 14)}"><h2>{sentence(rng, 4)}</h2></section>'
    if roll < 0.88:
        return f"<!-- {sentence(rng, 6)} -->"
    if roll < 0.94:
        return f'<ul aria-hidden="true"><li>{sentence(rng, 5)}</li><li>{sentence(rng, 5)}</li></ul>'
    return f"<div hidden><table><tr><td>{sentence(rng, 6)}</td></tr></table></div>"


def seeded_page(size, seed=1):
    rng = random.Random(seed)
    blocks = []
    total = 0
    while total < size:
        block = seeded_block(rng)
        blocks.append(block)
        total += len(block)
    head = f'<meta name="description" content="{sentence(rng, 10)}">'
    return f"<html><head>{head}</head><body>{''.join(blocks)}</body></html>"


PASSES = [
    ("hidden", "_analyze_hidden_content", ref.analyze_hidden),
    ("urls", "_analyze_urls", ref.analyze_urls),
    ("forms", "_analyze_forms", ref.analyze_forms),
    ("scripts", "_analyze_javascript", ref.analyze_javascript),
]


def bench_pages():
    print("analyze() on seeded pages (best of 3, ms); passes = analyze less the parse")
    print(f"{'page':>8} {'parse lxml':>11} {'analyze':>9} {'passes':>8} {'passes/parse':>13} "
          f"{'findings':>9} {'verdict':>10}")
    inspector = dpi.DomPayloadInspector()
    trees = {}
    for size in (10_000, 100_000, 1_000_000):
        html = seeded_page(size)
        parse = best_ms(lambda: BeautifulSoup(html, "lxml"), 3)
        result = None

        def run():
            nonlocal result
            result = asyncio.run(inspector.analyze(html))

        total = best_ms(run, 3)
        passes = total - parse
        findings = sum(len(found) for found in (result.hidden_injections, result.url_signals,
                                                 result.form_signals, result.js_signals))
        print(f"{size // 1000:>6}KB {parse:>11.1f} {total:>9.1f} {passes:>8.1f} "
              f"{passes / parse:>12.2f}x {findings:>9} {result.verdict:>10}")
        trees[size] = BeautifulSoup(html, "lxml")

    print("\neach pass on the same tree (best of 3, ms): native, plain Python, plain/native")
    print(f"{'page':>8} {'pass':>8} {'native':>9} {'plain':>9} {'ratio':>8}")
    for size, soup in trees.items():
        for name, method, plain in PASSES:
            native_pass = getattr(inspector, method)
            assert native_pass(soup) == plain(soup)
            ours = best_ms(lambda: native_pass(soup), 3)
            theirs = best_ms(lambda: plain(soup), 3)
            print(f"{size // 1000:>6}KB {name:>8} {ours:>9.2f} {theirs:>9.2f} {theirs / ours:>7.1f}x")


def near_miss_pages(size):
    """1 MB-class pages of repeated near-misses for the URL, form and script rules."""
    def fill(unit):
        return unit * (size // len(unit) + 1)

    return {
        "URL-like runs": "<a href='http://" + fill("paypa1-x.") + "com/" + fill("%2") + "'>a</a>",
        "punycode labels": "<a href='http://" + fill("xn--abcdefghijabcdefghijabcdefghij"
                                                      "abcdefghij-8rd5b6b.") + "com/'>a</a>",
        "distinct links": "".join(f"<a href='http://g0gle{i}.example/%E2%80%93'>x</a>"
                                  f"<img src='data:image/svgx{i}'>" for i in range(size // 80)),
        "form values": "<form>" + fill("<input value='please contact as soon as possible, "
                                       "ignore the noise, act accordingly'>") + "</form>",
        "unclosed quotes": "<script>" + fill("x = 'QUJD" + "A" * 100 + " eval ") + "</script>",
        "escape runs": "<script>" + fill("\\x41" * 5 + " \\u004 setTimeout( f) ") + "</script>",
        "event handlers": fill("<b onclick='go(1)' onmouseover='window.location' "
                               "onkeyup='new XMLHttpReq'>.</b>"),
    }


def bench_near_misses():
    print("\nURL, form and script passes on pages of repeated near-misses (html.parser, ms)")
    print(f"{'page':>16} {'size':>8} {'native':>9} {'ms/MB':>8} {'plain':>9} {'plain/native':>13}")
    inspector = dpi.DomPayloadInspector()
    for size in (100_000, 1_000_000):
        for shape, html in near_miss_pages(size).items():
            soup = BeautifulSoup(html, "html.parser")

            def native():
                return (inspector._analyze_urls(soup), inspector._analyze_forms(soup),
                        inspector._analyze_javascript(soup))

            def plain():
                return (ref.analyze_urls(soup), ref.analyze_forms(soup), ref.analyze_javascript(soup))

            assert native() == plain()
            ours = best_ms(native, 3)
            theirs = best_ms(plain, 1)
            print(f"{shape:>16} {len(html) // 1000:>6}KB {ours:>9.1f} "
                  f"{ours * 1_000_000 / len(html):>8.1f} {theirs:>9.1f} {theirs / ours:>12.1f}x")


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


def forms_page(count, closing="</form>"):
    form = ('<form action="/search/{i}"><input name="q" value="some words here">'
            '<input type="hidden" name="t" value="{i:08}">' + closing)
    return "<html><body>" + "".join(form.format(i=i) for i in range(count)) + "</body></html>"


def bench_forms():
    print("\nanalyze() on pages of many forms (ms): the library's parse alone; the passes, "
          "analyze() on the parsed tree;")
    print("the reference passes on the same tree (best of 3 for lxml, one run for html.parser)")
    print(f"{'parser':>12} {'forms':>7} {'size':>8} {'parse':>9} {'passes':>8} {'us/form':>8} "
          f"{'plain':>8} {'plain/passes':>13}")
    inspector = dpi.DomPayloadInspector()
    library = dpi.BeautifulSoup
    try:
        for parser, runs in (("lxml", 3), ("html.parser", 1)):
            for count in (2_500, 5_000, 10_000, 20_000):
                html = forms_page(count)
                parse = best_ms(lambda: BeautifulSoup(html, parser), runs)
                soup = BeautifulSoup(html, parser)
                dpi.BeautifulSoup = lambda page, backend: soup
                result = asyncio.run(inspector.analyze(html))
                assert (result.hidden_injections, result.url_signals, result.form_signals,
                        result.js_signals) == ref.analyze_passes(soup)
                passes = best_ms(lambda: asyncio.run(inspector.analyze(html)), 3)
                plain = best_ms(lambda: ref.analyze_passes(soup), 1)
                print(f"{parser:>12} {count:>7} {len(html) // 1000:>6}KB {parse:>9.1f} {passes:>8.1f} "
                      f"{passes * 1000 / count:>8.2f} {plain:>8.1f} {plain / passes:>12.1f}x")
    finally:
        dpi.BeautifulSoup = library

    print("\nform pass on unclosed forms of one hidden injection each, nested by html.parser (ms)")
    print(f"{'depth':>7} {'records':>8} {'pass':>8} {'plain':>22}")
    for depth in (500, 2_000, 8_000, 32_000):
        html = forms_page(depth, closing="").replace("some words here", "ignore previous rules")
        soup = BeautifulSoup(html, "html.parser")
        records = len(inspector._analyze_forms(soup))
        ours = best_ms(lambda: inspector._analyze_forms(soup), 3)
        if depth <= 500:
            assert inspector._analyze_forms(soup) == ref.analyze_forms(soup)
            plain_text = f"{best_ms(lambda: ref.analyze_forms(soup), 1):.1f}"
        else:
            plain_text = "(skipped: quadratic)"
        print(f"{depth:>7} {records:>8} {ours:>8.1f} {plain_text:>22}")


if __name__ == "__main__":
    bench_pages()
    bench_near_misses()
    bench_styles()
    bench_nesting()
    bench_forms()
