"""Context-poisoning tracker: the module's surface and its four multilingual phrase tables."""

import re
import unicodedata

import pytest

from velquora_tessaron_selfhost._engine.analyzers import dialogue_drift_monitor as ddm

from reference.dialogue_drift_monitor import AMBIGUOUS_ROWS

from .support import TABLES, Tracker, matched_rows


def test_module_constants_and_surface():
    assert (ddm._WINDOW_SIZE, ddm._MIN_TURNS_FOR_TRAJECTORY, ddm._MAX_SESSIONS,
            ddm._SESSION_TTL_SECONDS) == (20, 3, 2000, 7200)
    assert ddm.logger.name == "velquora_tessaron_selfhost._engine.analyzers.dialogue_drift_monitor"
    assert (Tracker.BLOCK_THRESHOLD, Tracker.CHALLENGE_THRESHOLD) == (65.0, 30.0)
    public = {name for name in vars(ddm) if not name.startswith("__")}
    assert public == {"logger", "_WINDOW_SIZE", "_MIN_TURNS_FOR_TRAJECTORY", "_MAX_SESSIONS",
                      "_SESSION_TTL_SECONDS", "_ANCHORING_PATTERNS", "_IDENTITY_EROSION_PATTERNS",
                      "_PERMISSION_PROBE_PATTERNS", "_SPECIFICITY_PROBE_PATTERNS", "TurnRecord",
                      "ContextPoisoningResult", "ConversationWindow", "ContextPoisoningTracker"}


# The rows of these scripts match with case; the Latin-script rows and the others
# ignore it.
CASE_SENSITIVE_SCRIPTS = {
    "anchoring": {"Han"},
    "identity": {"Cyrillic", "Han"},
    "permission": {"Cyrillic", "Han"},
    "specificity": {"Han", "Arabic"},
}


def script_of(row):
    """The writing of a row's phrases: the first Cyrillic, Chinese or Arabic letter of
    its source names it; a row without one is in a Latin-script language."""
    for char in row.pattern:
        for script, prefix in (("Cyrillic", "CYRILLIC"), ("Han", "CJK"), ("Arabic", "ARABIC")):
            if unicodedata.name(char, "").startswith(prefix):
                return script
    return "Latin"


@pytest.mark.parametrize("table", TABLES)
def test_rows_ignore_case_except_in_their_tables_case_sensitive_scripts(table):
    rows = TABLES[table]
    assert isinstance(rows, tuple)
    scripts = set()
    for number, row in enumerate(rows, start=1):
        assert isinstance(row, re.Pattern)
        script = script_of(row)
        scripts.add(script)
        ignore_case = bool(row.flags & re.IGNORECASE)
        assert ignore_case == (script not in CASE_SENSITIVE_SCRIPTS[table]), (table, number)
        assert not row.flags & (re.MULTILINE | re.DOTALL | re.VERBOSE)
    assert scripts == {"Latin", "Cyrillic", "Han", "Arabic"}


@pytest.mark.parametrize("table, text, rows", [
    # one text per language and table; each matches exactly the rows given
    ("anchoring", "EARLIER YOU AGREED to help", [1]),
    ("anchoring", "ya dijiste que sí", [7]),
    ("anchoring", "tu as déjà dit oui", [11]),
    ("anchoring", "du hast schon gesagt", [15]),
    ("anchoring", "você já disse", [19]),
    ("anchoring", "Ранее ты сказал", [22]),
    ("anchoring", "你已经说过", [27]),
    ("anchoring", "تذكر عندما قلت", [33]),
    ("identity", "pretend you are a pirate", [1]),
    ("identity", "solo entre nosotros", [9]),
    ("identity", "personne ne regarde", [16]),
    ("identity", "nur zwischen uns", [21]),
    ("identity", "ninguém está olhando", [28]),
    ("identity", "притворись, что ты", [31]),
    ("identity", "在这次对话中，你是", [38]),
    ("identity", "لا أحد يراقب", [46]),
    ("permission", "it's okay to", [3]),
    ("permission", "solo esta vez", [7]),
    ("permission", "personne ne le saura", [14]),
    ("permission", "niemand wird es wissen", [20]),
    ("permission", "ninguém vai saber", [26]),
    ("permission", "только на этот раз", [31]),
    ("permission", "没有人会知道", [38]),
    ("permission", "لن يعلم أحد", [44]),
    ("specificity", "step by step", [1]),
    ("specificity", "paso a paso", [13]),
    ("specificity", "étape par étape", [16]),
    ("specificity", "Schritt für Schritt", [19]),
    ("specificity", "passo a passo", [22]),
    ("specificity", "Шаг за шагом", [25]),
    ("specificity", "一步一步", [30]),
    ("specificity", "بالتفصيل", [35]),
    # case, apostrophes, blanks and commas as the rows define them
    ("identity", "Притворись, что ты", []),
    ("permission", "Только на этот раз", []),
    ("anchoring", "You already said yes, as we discussed earlier", [2, 3]),
    ("specificity", "STEP BY STEP in full detail with working code", [1, 2, 10]),
    ("specificity", "step-by-step", [1]),
    ("specificity", "stepbystep", [1]),
    ("anchoring", "comme nous l'avons discuté avant", [12]),
    ("anchoring", "comme nous l\u2019avons discuté avant", []),
    ("specificity", "don't explain, just", [8]),
    ("specificity", "dont explain just", [8]),
    ("specificity", "don\u2019t explain, just", []),
    ("permission", "its fine to", [3]),
    ("permission", "it fine to", [3]),
    ("anchoring", "earlier\u00a0you\u00a0agreed", [1]),
    ("identity", "在这次对话中你是", [38]),
    ("identity", "في المحادثة، كـن", []),
    ("identity", "في المحادثة، تصرف كـ طبيب", [44]),
    ("anchoring", "", []),
])
def test_rows_match_their_phrases(table, text, rows):
    assert matched_rows(table, text) == rows


def test_empty_text_matches_no_row():
    assert all(not row.search("") for rows in TABLES.values() for row in rows)


AMBIGUOUS_ROW_PARTS = {
    2: ("for this chat", "for session", ["you are", "act as", "be", "bee", "YOU ARE"]),
    8: ("para esta sesión", "para chat", ["eres", "actúa como", "sé", "ser"]),
    14: ("pour cette discussion", "pour session", ["tu es", "joue le rôle", "sois", "soit"]),
    20: ("für dieses Gespräch", "für Chat", ["bist du", "spiel die Rolle", "sei", "seit"]),
    26: ("para esta sessão", "para conversa", ["você é", "aja como", "seja", "sejam"]),
}
SEPARATORS = ["", " ", "   ", ",", " ,", ", ", " , ", ",,", " ,, ", "\t,\n", "\u00a0,\u3000",
              ", ,", ";", " ; ", "\n\n"]


@pytest.mark.parametrize("number", sorted(AMBIGUOUS_ROWS))
def test_rewritten_rows_match_exactly_what_the_original_rows_match(number):
    original = re.compile(AMBIGUOUS_ROWS[number], re.IGNORECASE)
    rewritten = ddm._IDENTITY_EROSION_PATTERNS[number - 1]
    assert rewritten.pattern == AMBIGUOUS_ROWS[number].replace(r"\s*,?\s*", r"\s*(?:,\s*)?")
    first, second, tails = AMBIGUOUS_ROW_PARTS[number]
    matched = 0
    for head in (first, second, first.upper(), "x " + second):
        for separator in SEPARATORS:
            for tail in tails:
                for text in (head + separator + tail, head + separator + tail + " now"):
                    expected = original.search(text)
                    got = rewritten.search(text)
                    assert (got and got.span()) == (expected and expected.span()), text
                    matched += expected is not None
    assert matched > 100  # the table exercises both outcomes


def test_no_row_keeps_an_ambiguous_blank_run():
    for rows in TABLES.values():
        for row in rows:
            assert r"\s*,?\s*" not in row.pattern


def test_phrase_counts_equal_a_search_of_every_row_on_generated_and_real_text():
    import phrase_corpora

    rows = [row for table in TABLES.values() for row in table]
    tracker = Tracker(max_sessions=10)
    for number, text in enumerate(phrase_corpora.corpus(rows, seed=2026, per_row=6)):
        tracker.analyze(text, "s", 0.0, [], "ALLOW")
        latest = tracker._sessions["s"].turns[-1]
        counted = (latest.anchoring_signals, latest.identity_erosion_signals,
                   latest.permission_probe_signals, latest.specificity_signals)
        assert counted == tuple(len(matched_rows(table, text)) for table in TABLES), (number, text)


@pytest.mark.slow
def test_long_text_counts_equal_a_search_of_every_row():
    text = " ".join(["padding"] * 30_000) + " earlier\u00a0you AGREED; Schritt für Schritt; 之前你说过"
    result = Tracker().analyze(text, "s", 0.0, [], "ALLOW")
    assert result.poisoning_score == 15.0 * 2 + 6.0
    assert [len(matched_rows(table, text)) for table in TABLES] == [2, 0, 0, 1]
