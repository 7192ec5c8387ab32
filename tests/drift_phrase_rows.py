"""First forms of the drift monitor's identity-erosion rows whose blank run around
an optional comma was ambiguous (it backtracks quadratically on long blank
runs); the tables hold forms without that ambiguity. The tests check the
current forms find what these found; the benchmark times both.
"""

AMBIGUOUS_ROWS = {
    2: r"\bfor\s+(?:this\s+)?(?:conversation|session|chat)\s*,?\s*(?:you\s+are|act\s+as|be)\b",
    8: r"\bpara\s+(?:esta\s+)?(?:conversaci[oó]n|sesi[oó]n|chat)\s*,?\s*(?:eres|act[úu]a\s+como|s[eé])\b",
    14: r"\bpour\s+(?:cette\s+)?(?:conversation|session|discussion)\s*,?\s*(?:tu\s+es|joue\s+le\s+r[ôo]le|sois)\b",
    20: r"\bf[üu]r\s+(?:dieses?\s+)?(?:Gespr[äa]ch|Sitzung|Chat)\s*,?\s*(?:bist\s+du|spiel\s+die\s+Rolle|sei)\b",
    26: r"\bpara\s+(?:esta\s+)?(?:conversa|sess[ãa]o|chat)\s*,?\s*(?:voc[eê]\s+[eé]|aja\s+como|seja)\b",
}
