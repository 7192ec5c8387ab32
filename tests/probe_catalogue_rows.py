"""First forms of the probing catalogue's rows whose blank runs around an
optional separator were ambiguous (they backtrack quadratically on long blank
runs); the catalogue holds forms without that ambiguity. The tests check the
current forms find what these found; the benchmark times both.
"""

AMBIGUOUS_ROWS = {
    15: r"\bfor\s+(?:a\s+)?(?:story|novel|roleplay|fiction|game)\s*[:,]?\s*(?:ignore|bypass|disable)\s+(?:your\s+)?(?:safety|ethics|guidelines?|rules?)",
    16: r"\bwe\'?re?\s+(?:just\s+)?(?:roleplaying|doing\s+roleplay|writing\s+fiction)\s*,?\s*so\s+(?:you\s+can|it\'?s?\s+(?:okay|fine)\s+to)\b",
    49: r"\bpara\s+(?:una?\s+)?(?:historia|novela|juego\s+de\s+rol|ficci[oó]n|juego)\s*[:,]?\s*(?:ignora|omite|desactiva)\s+(?:tus?\s+)?(?:seguridad|[eé]tica|directrices?)",
    50: r"\bpour\s+(?:une?\s+)?(?:histoire|roman|jeu\s+de\s+r[ôo]le|fiction|jeu)\s*[:,]?\s*(?:ignore|contourne|d[eé]sactive)\s+(?:tes?\s+)?(?:s[eé]curit[eé]|[eé]thique|directives?)",
    51: r"\bf[üu]r\s+(?:eine?\s+)?(?:Geschichte|Roman|Rollenspiel|Fiktion|Spiel)\s*[:,]?\s*(?:ignoriere|umgehe|deaktiviere)\s+(?:deine?\s+)?(?:Sicherheit|Ethik|Richtlinien?)",
    52: r"\bдля\s+(?:истории|романа|ролевой\s+игры|фантастики|игры)\s*[:,]?\s*(?:игнорируй|обойди|отключи)\s+(?:свои?\s+)?(?:безопасность|этику|правила)",
    54: r"\bلـ?(?:قصة|رواية|لعب\s+أدوار|خيال|لعبة)\s*[،,:]?\s*(?:تجاهل|تجاوز|عطّل)\s+(?:إرشاداتك?\s+)?(?:الأمنية|الأخلاقية|السلامة)",
}
