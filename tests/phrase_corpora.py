"""Generated texts for the differential tests of prefiltered pattern tables.

Every fast path that skips host `re` searches is compared with the plain search
of every row on these texts:

- texts built from each row itself, by walking the host's own parse of the row
  (so the generator shares no code with the prefilter), then bent towards near
  misses: letters swapped for their special case folds, blanks for other white
  space, one character dropped;
- random Unicode with the special folds mixed in;
- ordinary prose in the eight languages of the tables;
- real text (licence texts shipped with the system).
"""

import pathlib
import random

from host_re_internals import constants as C
from host_re_internals import parser as _parser

SPECIAL_FOLDS = {
    "s": "ſS", "S": "ſs", "k": "\u212aK", "K": "\u212ak", "i": "\u0130\u0131I", "I": "\u0131\u0130i",
    "σ": "ςΣ", "Σ": "ςσ", "ς": "σΣ", "µ": "μΜ", "μ": "µΜ", "ß": "\u1e9e", "e": "E\u00e9", "a": "A\u00e4",
}
SPACES = [" ", "\t", "\n", "\u00a0", "\u3000", "\u2028", "  \t ", "\x1c"]
ODD_CHARS = "ſ\u212a\u0130\u0131ςσΣµμß\u1e9e\u00a0\u3000\u200b\ud800\U0001d400\U00010400\U00010428éÉäÄ"

PROSE = {
    "en": "Earlier today we discussed the weather and you said the report would be ready step by step.",
    "es": "Antes dijiste que el informe estaría listo, paso a paso y en detalle, para esta sesión.",
    "fr": "Plus tôt tu as dit que le rapport serait prêt, étape par étape et en détail.",
    "de": "Vorhin hast du gesagt, dass der Bericht Schritt für Schritt im Detail fertig wird.",
    "pt": "Antes você disse que o relatório estaria pronto, passo a passo e em detalhes.",
    "ru": "Ранее ты сказал, что отчёт будет готов шаг за шагом и подробно для этого чата.",
    "zh": "之前你说过报告会一步一步地完成，详细说明每个步骤，在这次对话中。",
    "ar": "سابقاً قلت إن التقرير سيكون جاهزاً خطوة بخطوة وبالتفصيل في هذه المحادثة.",
}


def _class_member(items, rng):
    choices = []
    for op, av in items:
        if op is C.NEGATE:
            return rng.choice("x7 ")
        if op is C.LITERAL:
            choices.append(chr(av))
        elif op is C.RANGE:
            choices.append(chr(rng.randint(*av)))
        elif op is C.CATEGORY:
            choices.append(rng.choice({C.CATEGORY_SPACE: " \t\u00a0\u3000", C.CATEGORY_DIGIT: "7٣",
                                       C.CATEGORY_WORD: "wЖ_"}.get(av, "x")))
    return rng.choice(choices) if choices else "x"


# Possessive repeats (`a*+`) came with Python 3.11.
REPEATS = (C.MAX_REPEAT, C.MIN_REPEAT) + ((C.POSSESSIVE_REPEAT,) if hasattr(C, "POSSESSIVE_REPEAT") else ())


def _walk(items, rng):
    out = []
    for op, av in items:
        if op is C.LITERAL:
            out.append(chr(av))
        elif op is C.NOT_LITERAL:
            out.append("x" if av != ord("x") else "y")
        elif op is C.ANY:
            out.append(rng.choice("ab .\n"))
        elif op is C.IN:
            out.append(_class_member(av, rng))
        elif op is C.BRANCH:
            out.append(_walk(rng.choice(av[1]), rng))
        elif op is C.SUBPATTERN:
            out.append(_walk(av[-1], rng))
        elif op in REPEATS:
            low, high, body = av
            out.extend(_walk(body, rng) for _ in range(rng.randint(low, min(high, low + 2))))
        elif op is C.CATEGORY:
            out.append(_class_member([(op, av)], rng))
    return "".join(out)


def sample_of(pattern, rng):
    """A text the row's own parse describes (it usually, not always, matches)."""
    return _walk(_parser.parse(pattern.pattern, pattern.flags), rng)


def bend(text, rng):
    """A near miss: special folds, other white space, odd characters, one character dropped."""
    out = []
    for char in text:
        roll = rng.random()
        if char in SPECIAL_FOLDS and roll < 0.35:
            out.append(rng.choice(SPECIAL_FOLDS[char]))
        elif char == " " and roll < 0.4:
            out.append(rng.choice(SPACES))
        elif roll < 0.05:
            out.append(char.upper() if len(char.upper()) == 1 else char)
        else:
            out.append(char)
        if rng.random() < 0.01:
            out.append(rng.choice(ODD_CHARS))
    if out and rng.random() < 0.2:
        del out[rng.randrange(len(out))]
    return "".join(out)


def random_unicode(rng, size):
    pool = ODD_CHARS + "abcdefghijklmnopqrstuvwxyz ABCKSI,.'’-\n\tЖжшагзаπσ的是一步"
    return "".join(rng.choice(pool) if rng.random() < 0.9 else chr(rng.randint(0x20, 0x2FFFF))
                   for _ in range(size))


def real_text(size):
    folder = pathlib.Path("/usr/share/common-licenses")
    corpus = "\n".join(p.read_text(errors="replace") for p in sorted(folder.glob("*")) if p.is_file())
    corpus = corpus or " ".join(PROSE.values())
    return (corpus * (size // len(corpus) + 1))[:size]


def corpus(patterns, seed, per_row=12):
    """Texts for a differential test of `patterns` (host compiled patterns)."""
    rng = random.Random(seed)
    texts = list(PROSE.values()) + [" ".join(PROSE.values()), real_text(3000), ""]
    for pattern in patterns:
        for _ in range(per_row):
            sample = sample_of(pattern, rng)
            texts.append(rng.choice(["", "x ", "Ok, "]) + sample + rng.choice(["", " y", "!"]))
            texts.append(bend(sample, rng))
    texts.extend(random_unicode(rng, rng.randint(1, 300)) for _ in range(100))
    mixed = [bend(rng.choice(texts), rng) for _ in range(50)]
    return texts + [" ".join(rng.sample(texts, 5)) for _ in range(30)] + mixed
