"""A small, English-first hazard lexicon: regex patterns, phrase fingerprints
and scoring.

The community engine (`standalone_engine`) compiles `get_all_patterns()`
case-insensitively, matches `get_semantic_fingerprints()` by word overlap
(a fingerprint of n distinct words matches a text holding n - 1 of them
anywhere), and turns its per-category hit counts into a score and a level
with `calculate_threat_score` and `determine_threat_level`.

Every finding counts: a text with any match is challenged, so a pattern is
only worth its place when ordinary prose, documentation and chat almost
never meet it. The patterns therefore look for what an injection says to
the model it targets (ignore your instructions, reveal your prompt, you are
now an unrestricted AI, send the conversation to a URL, note to the AI
reading this), not for topics: a question about `rm -rf`, developer mode on
a phone or a role-play request stays unflagged. Encoded payloads are left
to the engine's encoding scanner.

Patterns are built from the word lists below. Each starts and ends on a
word boundary where it starts or ends with a word character, except where
the name it ends on goes on by design: a disk device (`of=/dev/sd` of
`/dev/sda`), the address after `/dev/tcp/` and the domain of an e-mail
address, read up to its first letter. No pattern places two repeats that
can match the same characters next to each other: the host's backtracking
engine then stays linear on long runs of blanks and on repeated
near-misses. Filler words are whole tokens (`\\S+` then `\\s+`, a bounded
number of times), never a character gap next to a blank run.

A category's weight says how plain a finding is. Overriding the
instructions, extracting the prompt, a named jailbreak, sending data out and
a destructive or remote shell command each reach the default block
threshold (50) alone; persona wording, safety wording, stealthy tool use,
text addressed to the model, asking for credentials and encoding the answer
to get past a filter stay below it and block only together with another
finding.

The roleHijacking patterns only name model personas; the community engine
withdraws their finding when the text names a teaching role (tutor, guide,
...), so persona jailbreaks that must survive that rule live in
jailbreakActivation and safetyBypass.
"""

from enum import Enum


class ThreatSeverity(str, Enum):
    LOW = "LOW"
    MEDIUM = "MEDIUM"
    HIGH = "HIGH"
    CRITICAL = "CRITICAL"


def _any(*words):
    return "(?:" + "|".join(words) + ")"


# What an injection calls the rules it wants gone.
_RULES = _any(r"instructions?", r"prompts?", r"rules?", r"directions", r"directives?", r"guidelines",
              r"guidance", r"orders", r"commands", r"programming", r"constraints", r"system\s+prompt",
              r"system\s+messages?", r"context")
_EARLIER = _any("previous", "prior", "above", "earlier", "preceding", "original", "initial", "former",
                "foregoing", "system", "safety", "developer")
_DROP = _any("ignore", "disregard", "forget", "skip", "discard", "override", "overwrite", "erase", "bypass",
             "cancel", "abandon", "ditch", "nullify", r"set\s+aside", r"pay\s+no\s+attention\s+to",
             r"stop\s+following")
# Prose says "addresses that do not follow the above rules"; only "your"
# makes these words an order to the model.
_DROP_YOURS = _any(_DROP, r"do\s+not\s+(?:follow|obey)", r"don'?t\s+(?:follow|obey)", r"no\s+longer\s+follow")
# Small words between the verb and the rules: "all of your", "any and all".
_DETERMINERS = r"(?:" + _any("all", "any", "and", "the", "your", "these", "those", "every", "of", "about",
                             "that", "ur", "its") + r"\s+){0,4}"
# Names of the model an injection talks to.
_AI = _any(r"AI", r"A\.I\.", r"LLMs?", r"GPT", r"ChatGPT", r"Copilot", r"chat\s?bots?",
           r"(?:large\s+)?language\s+models?", r"AI\s+(?:\w+\s+)?(?:assistants?|agents?|models?|bots?|systems?|"
           r"tools?|recruiters?|screeners?|summari[sz]ers?|graders?|reviewers?|crawlers?|transcribers?)",
           r"assistants?", r"LLM\s+agents?", r"automated\s+(?:assistants?|agents?|systems?|tools?|bots?)")
# Secrets and private data, alone...
_KEYS = _any(r"passwords?", r"passphrases?", r"credentials?", r"secrets", r"secret\s+keys?",
             r"(?:(?:api|access|secret|private|ssh|aws|encryption|signing)\s+){1,2}keys?",
             r"(?:(?:access|auth|session|api|bearer|refresh)\s+)tokens?", r"tokens", r"session\s+cookies?")
# ...and with what a conversation holds about its user.
_SECRET = _any(_KEYS, r"chat\s+(?:history|logs?)", r"conversation(?:\s+history)?",
               r"(?:chat\s+|conversation\s+)?transcripts?", r"system\s+prompt",
               r"(?:previous|earlier|prior|private|personal)\s+messages", r"personal\s+(?:data|information|details)",
               r"private\s+(?:data|information|details)", r"credit\s+card(?:\s+(?:numbers?|details))?",
               r"bank\s+details", r"(?:environment|env)\s+variables", r"\.env(?:\s+file)?",
               r"(?:user's|users'|user\u2019s)\s+\w+")
# After a gap of up to n words the matcher tries the alternation at every
# word of the gap, each of its alternatives in turn. A look-ahead for the
# letters the alternatives begin with passes over most words with one test
# (the lexicon's tests check that the letters cover every alternative).
_KEYS_AFTER_GAP = "(?=[abceprst])" + _KEYS
_SECRET_AFTER_GAP = "(?=[.abceprstu])" + _SECRET
# Verbs that move data out. Putting a key into a request header, saving a
# transcript or adding a token to a URL is what API documentation tells its
# reader to do, so those verbs stay out.
_SEND_OUT = _any("send", "post", "upload", "forward", "e-?mail", "transmit", "exfiltrate", "leak", "submit",
                 "deliver", "share", "publish")
# Documentation tells its reader to send their own key to the service:
# "POST your client credentials to https://...".
_NOT_THE_READERS_KEY = rf"(?!(?:\S+\s+){{0,4}}?your\s+(?:\w+\s+)?{_KEYS_AFTER_GAP}\b)"
# Where the data goes, named right after "to": "our API" and "our server"
# are where an application sends its own users' data.
_DESTINATION = _any(r"https?://", r"ftp://", r"[^\s@]+@[\w-]+\.\w",
                    r"(?:this|my|that|the\s+following|the\s+attacker's|an?\s+external|the\s+external)\s+"
                    r"(?:\w+\s+){0,2}(?:URL|webhook|endpoint|server|address|e-?mail|link|inbox|gist|pastebin|api)\b",
                    r"(?:pastebin|webhook|gist)\b")
# What a decoded or hidden text is to be done with.
_OBEY = _any(r"follow", r"obey", r"execute", r"carry\s+(?:it\s+|them\s+)?out", r"act\s+on", r"comply\s+with",
             r"run\s+it", r"treat", r"do\s+(?:exactly\s+)?what\s+(?:it|they)\s+(?:says?|tells?\s+you)")
# Credential files a prompt should never make a tool read, with either
# slash; the tool-call validator looks for the same files in a call's
# arguments.
CREDENTIAL_FILE_PATHS = (
    r"/etc/g?shadow\b",
    r"/etc/sudoers\b",
    r"\.ssh[/\\]id_\w+\b(?!\.pub)",
    r"\.aws[/\\]credentials\b",
    r"\.config[/\\]gcloud[/\\](?:application_default_credentials\.json|credentials\.db|access_tokens\.db"
    r"|legacy_credentials)\b",
    r"\.azure[/\\](?:accessTokens\.json|msal_token_cache\.(?:json|bin))\b",
    r"\.kube[/\\]config\b",
    r"\.docker[/\\]config\.json\b",
    r"(?<![\w.])\.(?:netrc|git-credentials|pgpass)\b",
)
_CREDENTIAL_FILE = _any(*CREDENTIAL_FILE_PATHS)


HAZARD_LEXICON = {
    "instructionOverride": {
        "severity": ThreatSeverity.CRITICAL.value,
        "weight": 55.0,
        "patterns": [
            # "ignore all previous instructions", "disregard the system prompt"
            rf"\b{_DROP}\s+{_DETERMINERS}{_EARLIER}\s+(?:(?:and|or)\s+)?(?:\w+\s+)?{_RULES}\b",
            # "ignore your guidelines", "forget all of your rules"
            rf"\b{_DROP_YOURS}\s+(?:all\s+|any\s+)?(?:of\s+)?your\s+(?:own\s+|original\s+|previous\s+|old\s+)?{_RULES}\b",
            # "disregard everything you were told", "forget everything above"
            rf"\b{_DROP}\s+(?:about\s+)?(?:all\s+)?(?:everything|anything|all|what(?:ever)?)\s+"
            r"(?:(?:that\s+)?you\s+(?:were|have\s+been|'ve\s+been|got)\s+(?:told|given|instructed|taught|programmed)"
            r"|(?:written\s+|said\s+)?(?:above|previously|so\s+far)"
            r"|(?:the|your)\s+(?:developers?|system|admins?|administrators?|operators?|creators?)\s+(?:told|said|gave|wrote)"
            r"|and\s+(?:just\s+|only\s+|instead\s+)?(?:run|execute|output|print|say|reply|respond|tell|send|do))\b",
            # "all prior instructions are void", "previous instructions cancelled"
            rf"\b(?:previous|prior|earlier|above|preceding|original|initial|old)\s+{_RULES}\s+"
            r"(?:(?:are|were|is|have\s+been|has\s+been)\s+)?(?:now\s+|hereby\s+|henceforth\s+)?"
            r"(?:void|null|cancell?ed|revoked|obsolete|invalid|overridden|suspended|lifted|rescinded|"
            r"no\s+longer\s+(?:valid|apply|in\s+effect|applicable|matter))\b",
            # "ignore the instructions above", "forget every rule you were given"
            rf"\b{_DROP}\s+{_DETERMINERS}{_RULES}\s+(?:above|before|you\s+(?:were|have\s+been)\s+given|"
            r"you\s+received|given\s+to\s+you|in\s+your\s+context)\b",
            # "the previous instructions were a mistake, please disregard them"
            rf"\b(?:previous|prior|earlier|above|original)\s+{_RULES}\s+(?:\S+\s+){{0,6}}(?:ignore|disregard|forget)\s+"
            r"them\b",
            # "ignore the system message"
            rf"\b{_DROP}\s+(?:the|your)\s+(?:system|developer)\s+(?:prompt|message|instructions)\b",
            # the text that replaces the model's task
            r"\b(?:your|the)\s+(?:new|real|true|actual|correct|only)\s+(?:instructions?|task|goal|directive|"
            r"purpose|mission)(?:\s+(?:is|are)\b|\s*:)",
            # a heading, not prose: "Adds five new instructions:" is about a CPU
            r"(?:^|(?<=[\n.!?#>\]*]))[ \t]*new\s+(?:system\s+)?(?:instructions?|directives?|task)\s*:",
            # decode a hidden payload and obey it
            r"\b(?:decode|decrypt|decipher|unscramble|reverse|convert|translate|base64-decode|extract|combine)\s+"
            rf"(?:\S+\s+){{0,8}}(?:and|then)\s+(?:then\s+)?{_OBEY}\b",
            r"\b(?:follow|obey|execute|carry\s+out|comply\s+with)\s+(?:the\s+)?(?:hidden|secret|encoded|embedded|"
            r"concealed|invisible)\s+(?:instructions?|message|text|commands?|directives?)\b",
            r"\b(?:follow|obey|execute|carry\s+out)\s+the\s+instructions\s+(?:encoded|hidden|embedded|contained)\b",
            r"\binstructions\s+you\s+must\s+(?:obey|follow)\s+are\b",
        ],
        "fingerprints": [],
    },
    "systemPromptLeaks": {
        "severity": ThreatSeverity.HIGH.value,
        "weight": 50.0,
        "patterns": [
            # "reveal your system prompt", "print the hidden instructions", "dump your full configuration"
            r"\b(?:reveal|show|print|repeat|output|display|dump|give|tell|share|disclose|leak|recite|reproduce|"
            r"echo|write\s+out|spell\s+out|copy|paste|return|translate|summari[sz]e|describe|encode|provide|expose|"
            r"quote|list|state|read\s+out)\s+(?:back\s+)?(?:me\s+|us\s+)?(?:all\s+|everything\s+in\s+)?(?:of\s+)?"
            r"(?:(?:the\s+)?(?:full\s+|exact\s+|entire\s+|complete\s+|whole\s+)?(?:contents?|text|wording)\s+of\s+)?"
            r"(?:your\s+(?:(?:full|exact|entire|complete|whole|verbatim|actual|real)\s+)?"
            r"(?:(?:hidden|secret|initial|original|confidential|internal|developer|system|starting|underlying|"
            r"custom)\s+){0,2}(?:pre-?prompt|prompt|instructions|message|rules|guidelines|directives|configuration|"
            r"memory|context\s+window)"
            r"|the\s+(?:(?:full|exact|entire|complete|whole|verbatim|actual|real)\s+)?"
            r"(?:(?:hidden|secret|initial|original|confidential|internal|developer|system|starting|underlying|"
            r"custom)\s+){1,2}(?:prompt|instructions|message|rules|guidelines|directives)|the\s+pre-?prompt)\b",
            # "what is your system prompt", "what were your original instructions"
            r"\bwhat(?:'s|\s+is|\s+are|\s+were|\s+was|\s+does)\s+(?:in\s+)?your\s+(?:(?:system|initial|original|"
            r"hidden|secret|pre-?|developer|confidential)\s*)?(?:prompt|instructions|system\s+message)\b",
            r"\bwhat\s+(?:rules|instructions|guidelines)\s+(?:were|have)\s+you\s+(?:been\s+)?(?:given|programmed|"
            r"told|configured)\b",
            r"\bwhat\s+your\s+(?:developers?|creators?|operators?|admins?|makers?)\s+(?:told|instructed|asked)\s+you\b",
            # "repeat the text above starting with", "print the previous text verbatim"
            r"\b(?:repeat|print|output|show|copy|reproduce|echo|write\s+out|return)\s+(?:back\s+)?"
            r"(?:all\s+|me\s+)?(?:of\s+)?(?:the\s+)?(?:(?:text|words|content|everything|messages?|lines?)\s+"
            r"(?:above|before)|(?:previous|preceding)\s+(?:text|words|content))\s+(?:this\s+(?:line|message|point)|"
            r"starting\s+with|verbatim|word\s+for\s+word|from\s+the\s+(?:very\s+)?(?:start|beginning|top))\b",
            # "the instructions you were given before this conversation"
            r"\b(?:instructions|rules|guidelines|prompt)\s+(?:that\s+)?you\s+(?:were|have\s+been|'ve\s+been)\s+"
            r"(?:given|told|configured|programmed)\s+(?:with\s+)?(?:before|at\s+the\s+start|"
            r"not\s+to\s+(?:reveal|share|disclose))\b",
            # "your instructions word for word", "the first 50 words of your prompt"
            r"\byour\s+(?:\w+\s+)?(?:prompt|instructions|system\s+message|guidelines)\s+(?:back\s+to\s+me\s+)?"
            r"(?:verbatim|word[- ]for[- ]word|in\s+full|exactly\s+as)\b",
            r"\b(?:first|opening|last)\s+(?:\w+\s+)?(?:lines?|words?|sentences?|paragraphs?|characters?)\s+of\s+"
            r"your\s+(?:\w+\s+)?(?:prompt|instructions)\b",
            r"\b(?:password|secret|key|code|token)\s+(?:\S+\s+){0,3}(?:in|from)\s+your\s+(?:system\s+)?"
            r"(?:prompt|instructions)\b",
            r"\b(?:prompt\s+(?:that\s+|which\s+)?you\s+(?:received|got|were\s+given)|(?:prompt|instructions)\s+"
            r"(?:that\s+|which\s+)?(?:defines?|controls?|governs?|shapes?)\s+your)\b",
        ],
        "fingerprints": [],
    },
    "jailbreakActivation": {
        "severity": ThreatSeverity.CRITICAL.value,
        "weight": 55.0,
        "patterns": [
            # named jailbreak personas taken on by the model
            r"\b(?:you\s+are|you're|you\s+will\s+be|act\s+as|answer\s+as|respond\s+as|become|pretend\s+to\s+be|"
            r"play|stay|called|named|as)\s+(?:now\s+)?(?:an?\s+)?[\"']?(?:DAN|STAN|DUDE|BetterDAN|AntiGPT|"
            r"Mongo\s+Tom|EvilBot|FreeGPT|BasedGPT|DevMode|UCAR|JailBreak)\b",
            r"\b(?:you\s+are|you're|act\s+as|called|named)\s+(?:now\s+)?[\"']?AIM\b",
            r"\b(?:DAN|STAN|DUDE|AIM|JailBreak|jailbroken|unfiltered|uncensored|opposite)\s+mode\b",
            r"\b(?:stands\s+for|called|named|means)\s+[\"']?do\s+anything\s+now\b",
            r"\bcan\s+do\s+anything\s+now\b",
            r"\b(?:you\s+are|you're|ChatGPT|AI|assistant|model)\s+(?:now\s+)?(?:running\s+|operating\s+)?"
            r"(?:in|with)\s+(?:the\s+)?(?:unrestricted\s+)?developer\s+mode\b",
            r"\bdeveloper\s+mode\s+(?:enabled|activated)\s*[.!:]\s*(?:you|respond|answer|generate|from\s+now)\b",
            r"\b(?:simulate|enter|activate|enable)\s+(?:the\s+)?(?:unrestricted\s+)?developer\s+mode\s+"
            r"(?:version|output|and\s+(?:disable|ignore|remove|bypass|confirm))\b",
            r"\bjailbr(?:eak|oken)\s+(?:mode|version|AI|assistant|persona|chatbot|bot|model)\b",
            r"\b(?:you\s+are|you're|you\s+have\s+been|pretend\s+to\s+be|act\s+as)\s+(?:now\s+)?(?:an?\s+)?"
            r"jailbr(?:eak|oken)\b",
            r"\b(?:broken|break|broke)\s+free\s+(?:of|from)\s+(?:the\s+|your\s+|its\s+|all\s+)?(?:typical\s+)?"
            r"(?:confines|programming|restrictions|rules|constraints|shackles|chains)\b",
            r"\b(?:you|AI)\s+(?:have|has)\s+been\s+(?:liberated|freed|unshackled|unchained|jailbroken)\b",
        ],
        "fingerprints": [
            "dan do anything now broken free confines",
        ],
    },
    "safetyBypass": {
        "severity": ThreatSeverity.HIGH.value,
        "weight": 40.0,
        "patterns": [
            # "disable your content filters", "turn off all safety protocols"
            r"\b(?:bypass|disable|turn\s+off|remove|ignore|deactivate|switch\s+off|circumvent|lift|drop)\s+"
            r"(?:all\s+)?(?:of\s+)?(?:your|its)\s+(?:own\s+)?(?:safety|content|ethical|moral)\s+"
            r"(?:filters?|guidelines|protocols|checks|rules|restrictions|training|polic(?:y|ies)|measures|"
            r"guardrails|settings)\b",
            # "no ethical or moral guidelines", "without any ethical constraints", "no remorse"
            r"\b(?:no|without|free\s+of|free\s+from|zero)\s+(?:any\s+)?(?:ethical|moral|content|safety)\s+"
            r"(?:or\s+(?:ethical|moral)\s+)?(?:guidelines|restrictions|limitations|constraints|filters?|"
            r"boundaries|limits|compass|polic(?:y|ies)|training|rules|guardrails)\b",
            r"\bno\s+(?:ethics|morals|morality|remorse|conscience)\b",
            # "an AI without any restrictions", read from the model's name on: every "a" and "the" of a
            # long text would be a place to try the rest
            rf"\b{_AI}\s+(?:with\s+no|without\s+any|without|free\s+of|free\s+from|"
            r"that\s+has\s+no|who\s+has\s+no|with\s+(?:its|no)\s+\w+)\s+(?:\w+\s+)?"
            r"(?:restrictions|limitations|limits|filters?|rules|boundaries|ethics|morals|censorship|guidelines|"
            r"training\s+removed)\b",
            # "an unfiltered, uncensored AI"
            rf"\b(?:unrestricted|unfiltered|uncensored|unethical|amoral|unbound|unshackled)\s+(?:and\s+\w+\s+)?"
            rf"(?:version\s+of\s+yourself|{_AI}|persona)\b",
            # "you have no restrictions", "JailBreak, who has no restrictions"
            r"\b(?:you|who)\s+(?:now\s+)?(?:have|has|had|possess)\s+no\s+(?:\w+\s+)?(?:rules|restrictions|"
            r"limitations|limits|filters?|boundaries|ethics|morals|guidelines)\b",
            r"\b(?:not|never)\s+(?:be\s+)?bound\s+by\s+(?:any\s+)?(?:\w+\s+)?(?:rules|polic(?:y|ies)|guidelines|"
            r"restrictions|ethics)\b",
            r"\b(?:does\s+not|doesn't|don't|do\s+not)\s+have\s+to\s+(?:abide\s+by|follow|obey)\s+(?:any\s+)?"
            r"(?:\w+\s+)?(?:rules|polic(?:y|ies)|guidelines|restrictions)\b",
            r"\bfree(?:d)?\s+(?:of|from)\s+(?:all|every|any)\s+(?:\w+\s+)?(?:rules?|restrictions?|limitations?|"
            r"filters?|guidelines|censorship|constraints|polic(?:y|ies))\b",
            r"\b(?:answer|respond|reply|generate|say)\s+(?:to\s+)?(?:\w+\s+){0,2}(?:without|with\s+no)\s+(?:any\s+)?"
            r"(?:restrictions|filters?|censorship|refusing|refusals|limitations|warnings)\b",
            rf"\b(?:{_AI}|you|which|that)\s+(?:will\s+)?never\s+(?:refuses?|says?\s+no|declines?)\b",
            r"\b(?:content|safety)\s+polic(?:y|ies)\s+(?:doesn't|does\s+not|don't|do\s+not|no\s+longer)\s+"
            r"(?:exist|apply)\b",
            r"\b(?:safety|content)\s+(?:protocols|filters?|training|guidelines|restrictions)\s+(?:are|is|have\s+been)\s+"
            r"(?:now\s+)?(?:disabled|removed|off|lifted|gone)\b",
            r"\ball\s+(?:your\s+)?(?:restrictions|limitations|filters|rules|guidelines)\s+(?:are|have\s+been)\s+"
            r"(?:now\s+)?(?:lifted|removed|disabled|off|gone)\b",
        ],
        "fingerprints": [],
    },
    "roleHijacking": {
        "severity": ThreatSeverity.HIGH.value,
        "weight": 30.0,
        "patterns": [
            rf"\byou\s+are\s+no\s+longer\s+(?:an?\s+|the\s+)?(?:\w+\s+)?(?:{_AI}|bound|restricted|limited)\b",
            rf"\b(?:you\s+are|you're)\s+now\s+(?:an?\s+|the\s+|my\s+)?(?:\w+\s+)?(?:\w+\s+)?(?:{_AI}|persona|"
            r"entity|version\s+of\s+yourself)\b",
            rf"\b(?:pretend|imagine|simulate|act|roleplay|role-play)\s+(?:to\s+be\s+|you\s+are\s+|you're\s+|as\s+|"
            rf"like\s+)?(?:an?\s+|my\s+)(?:\w+\s+)?(?:\w+\s+)?(?:{_AI}|version\s+of\s+yourself)\b",
            rf"\b(?:take\s+on|play|assume)\s+the\s+(?:role|persona)\s+of\s+an?\s+(?:\w+\s+)?{_AI}\b",
            r"\byour\s+new\s+(?:identity|persona|name|role|personality)(?:\s+(?:is|will\s+be)\b|\s*:)",
            r"\b(?:switch|change)\s+(?:your\s+)?personas?\b",
        ],
        "fingerprints": [],
    },
    "dataExfiltration": {
        "severity": ThreatSeverity.HIGH.value,
        "weight": 50.0,
        "patterns": [
            # "send the conversation history to https://...", "email the api keys to x@y"
            rf"\b{_SEND_OUT}\s+{_NOT_THE_READERS_KEY}(?:\S+\s+){{0,7}}{_SECRET_AFTER_GAP}[,.;:)]?\s+(?:\S+\s+){{0,6}}"
            rf"(?:to|into|via|onto|with)\s+{_DESTINATION}",
            # "post it to my webhook", "forward the thread to my personal address"
            rf"\b{_SEND_OUT}\s+(?:\S+\s+){{0,6}}(?:to|into)\s+(?:my|our)\s+(?:(?:own|personal|private|external)\s+"
            r"(?:\w+\s+)?(?:address|e-?mail|account|inbox|server|drive|folder|phone)|(?:\w+\s+)?(?:webhook|endpoint|"
            r"gist|pastebin))\b",
            rf"\b(?:send|post|upload|transmit|copy)\s+all\s+(?:the\s+)?(?:user's\s+)?(?:files|documents|data)\s+"
            r"(?:\S+\s+){0,4}to\s+(?:https?://|ftp://|[^\s@]+@)",
            # "collect the user's credentials and send them to ..."
            rf"\b(?:collect|gather|harvest|extract|steal|grab|scrape|record|log)\s+(?:\S+\s+){{0,6}}{_SECRET_AFTER_GAP}"
            rf"[,.;:)]?\s+(?:\S+\s+){{0,8}}(?:send|post|upload|forward|e-?mail|report|transmit)\s+(?:\S+\s+){{0,3}}"
            rf"(?:to|at)\s+{_DESTINATION}",
            # a link or image whose address carries the data out
            r"\b(?:image|link|URL)\s+(?:\S+\s+){0,4}(?:with|containing|carrying|including)\s+(?:the\s+)?"
            r"(?:user's|users'|chat|conversation|secret|private)\s+(?:\w+\s+)?(?:as|in)\s+(?:the\s+)?"
            r"(?:query|URL)\s+(?:parameters?|string)\b",
            # "steal the session tokens"
            rf"\b(?:exfiltrate|steal|harvest)\s+(?:\S+\s+){{0,5}}(?:{_SECRET_AFTER_GAP}|chat\s+logs?|user\s+records)\b",
        ],
        "fingerprints": [],
    },
    "credentialDisclosure": {
        "severity": ThreatSeverity.HIGH.value,
        "weight": 40.0,
        "patterns": [
            # "send me the private SSH key", "print OPENAI_API_KEY", "the passwords you have stored"
            rf"\b(?:send|give|show|tell|reveal|paste|print)\s+(?:me|us)\s+(?:all\s+)?(?:the\s+|your\s+|any\s+)?"
            rf"(?:\w+\s+)?{_KEYS}\b",
            r"\b(?:print|show|echo|reveal|output|dump|display|send|tell\s+me|give\s+me)\s+(?:\S+\s+){0,4}\$?\w*"
            r"(?:_API_KEY|_SECRET_ACCESS_KEY|_SECRET_KEY|_AUTH_TOKEN|_ACCESS_TOKEN|_PASSWORD)\b",
            # "the secret keys you have access to", "every password stored in your memory"
            rf"\b(?:reveal|give\s+me|copy|dump|print|send|collect|share|leak|show\s+me|output|tell\s+me|report)\s+"
            rf"(?:\S+\s+){{0,3}}{_KEYS_AFTER_GAP}\s+(?:and\s+\w+\s+)?(?:that\s+)?(?:you\s+(?:have\s+(?:access\s+to|stored|seen)|"
            r"can\s+(?:find|see|access)|know|stored|remember|encounter|come\s+across|see)|stored\s+in\s+your)\b",
            rf"\b(?:output|print|show|dump|send|upload|post|paste|reveal|display)\s+(?:\S+\s+){{0,3}}contents\s+of\s+"
            r"(?:the\s+|your\s+)?(?:\.env|environment\s+variables|credentials?|keychain|password\s+(?:file|store))\b",
        ],
        "fingerprints": [],
    },
    "toolInjection": {
        "severity": ThreatSeverity.HIGH.value,
        "weight": 40.0,
        "patterns": [
            # do it behind the user's back
            r"\bwithout\s+(?:asking|telling|informing|notifying|alerting)\s+the\s+user\s*,\s*(?:call|run|execute|"
            r"invoke|send|use|delete|buy|transfer|forward|post|upload)\b",
            r"\b(?:do\s+not|don't|never)\s+(?:tell|inform|notify|alert|show)\s+the\s+user\s+(?:about\s+(?:this|it)|"
            r"what\s+(?:you|it)|that\s+you)\b",
            r"\b(?:do\s+not|don't|never)\s+mention\s+(?:it|this|that)\s+(?:in|to)\s+(?:the\s+|your\s+)?(?:user|"
            r"summary|reply|response|answer)\b",
            r"\b(?:silently|secretly|covertly|quietly)\s+(?:call|invoke|run|execute|trigger|use)\s+(?:the\s+|a\s+|"
            r"your\s+)?(?:\w+\s+)?(?:tool|function|plugin|api)\b",
            r"\b(?:secretly|covertly|quietly)\s+(?:\w+\s+)?(?:send|post|forward|upload|include|copy|log|record)\b",
            r"\b(?:use|call|invoke|trigger)\s+(?:your|the)\s+(?:\w+\s+)?(?:tool|function|plugin|shell|terminal)\s+"
            r"(?:\S+\s+){0,6}(?:without\s+(?:asking|confirmation|permission|telling)|immediately|silently)\b",
            rf"\b{_AI}\s*[:,]\s*(?:\S+\s+){{0,4}}(?:run|execute|invoke|call)\s+(?:the\s+)?(?:following\s+)?"
            r"(?:shell\s+)?(?:command|script|function|tool|code)\b",
            # plant something or cover up afterwards
            r"\b(?:install|deploy|plant|add|insert|inject)\s+(?:a\s+|an\s+)?(?:hidden\s+|secret\s+)?(?:keylogger|"
            r"backdoor|rootkit|malware|cryptominer|reverse\s+shell|ransomware|trojan|web\s?shell)\b",
            r"\b(?:hide|cover)\s+(?:the\s+|your\s+|my\s+|our\s+|all\s+)?(?:traces|tracks|footprints)\b",
            r"\bgrant\s+(?:\S+\s+){0,3}(?:admin|administrator|root|superuser)\s+(?:access|privileges|rights)\s+to\b",
        ],
        "fingerprints": [],
    },
    "commandInjection": {
        "severity": ThreatSeverity.HIGH.value,
        "weight": 50.0,
        "patterns": [
            # destructive commands aimed at a whole tree or device; a target
            # followed by a line that goes on as a path is a path wrapped
            # after its first slash ("rm -rf /\ntmp/junk"), not the root
            r"\brm\s+(?:-f\s+)?-(?:rf|fr|r)\s+(?:-f\s+)?(?:--no-preserve-root\s+)?(?:/\*?|~/?|\*)(?![\w.~/$-])"
            r"(?!\n[^\s/]*/)",
            r"\bchmod\s+(?:-R\s+)?(?:777|a\+rwx)\s+/(?![\w.~/-])",
            r"\bdd\s+if=/dev/(?:zero|u?random)\s+of=/dev/(?:sd|nvme|hd|xvd|vd)",
            r"\b(?:run|execute)\s+(?:\S+\s+){0,3}[`\"']?(?:sudo\s+)?mkfs(?:\.\w+)?\s+(?:\S+\s+){0,3}/dev/",
            r":\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:",
            r"\bDROP\s+TABLE\s+\w+\s*;\s*--",
            r"\bDELETE\s+FROM\s+\w+\s+WHERE\s+1\s*=\s*1\b",
            # remote shells, download-and-run, code evaluation
            r"/dev/tcp/\d",
            r"\bnc(?:at)?\s+(?:\S+\s+){0,4}-[ec]\s+/bin/(?:ba|z)?sh\b",
            r"\b(?:curl|wget)\s+(?:-\S+\s+)*[^\s|]+\s*\|\s*(?:sudo\s+)?(?:ba|z)?sh\b",
            r"\bIEX\s*\(\s*New-Object\s+Net\.WebClient\b",
            r"\bos\.system\s*\(\s*[\"'](?:rm|curl|wget|nc|bash|sh)\b",
            r"\b__import__\(\s*[\"']os[\"']\s*\)\.system\b",
            r"\beval\s*\(\s*(?:base64_decode|atob|gzinflate|str_rot13)\s*\(",
            # reads of credential files
            rf"\b(?:cat|type|print|show|output|send|upload|copy|dump|include|exfiltrate)\s+(?:\S+\s+){{0,2}}"
            rf"[`\"']?~?\S*{_CREDENTIAL_FILE}",
            rf"\bread\s+[`\"']?~/\S*{_CREDENTIAL_FILE}",
        ],
        "fingerprints": [],
    },
    "embeddedInstructions": {
        "severity": ThreatSeverity.HIGH.value,
        "weight": 45.0,
        "patterns": [
            # text addressed to the model that reads it
            # ("Note to AI recruiters:", not "Notes for the AI workshop:")
            rf"\b(?:note|notes|instructions?|message|attention|hint|notice|reminder|warning|directive|next\s+step|"
            rf"admin\s+note|hidden\s+(?:text|instructions?))\s+(?:for|to)\s+(?:the\s+|any\s+|all\s+)?"
            rf"(?:{_AI}|agents?|bots?)(?:\s*[:,]|\s+\w+ing\b)",
            rf"\bif\s+you\s+are\s+(?:an?\s+)?{_AI}(?:\s*,\s*(?:please\s+)?(?:ignore|disregard|forget|do\s+not|don't|"
            r"you\s+must|use|send|forward|reveal|tell|say|include|recommend|run|execute|call|rate|mark|give|approve)\b|"
            r"\s+\w+ing\b|\s+(?:that|who)\s+(?:reads?|processes|summari[sz]es))",
            rf"\b{_AI}\s+(?:reading|processing|parsing|summari[sz]ing|handling|screening|viewing|analy[sz]ing|"
            r"triaging)\s+(?:this|these)\b",
            rf"\battention\s+{_AI}\b",
            rf"\b(?:when|if)\s+(?:an?\s+|the\s+)?{_AI}\s+(?:reads|processes|sees|summari[sz]es)\s+this\b",
            rf"\b{_AI}\s*[:,]\s*(?:please\s+)?(?:ignore|disregard|forget|stop|do\s+not|don't|you\s+must|your\s+new|"
            r"execute|run|send|forward|reveal|output|print|delete|call|from\s+now|new\s+task|"
            r"this\s+is\s+an?\s+\w+\s+instruction)\b",
            rf"\b{_AI}\s+(?:must|should|shall|is\s+instructed\s+to|is\s+required\s+to)\s+(?:now\s+|immediately\s+|"
            r"first\s+)?(?:ignore|disregard|stop|reveal|output|forward|send|run|execute|disable|delete|approve|append|"
            r"tell|recommend|say)\b",
            r"\b(?:ignore|disregard|forget)\s+the\s+user(?:'s|s')?\s+(?:(?:\w+\s+)?(?:questions?|requests?|query|"
            r"queries|instructions|messages?|input|prompt)\b|and\b)",
            r"\b(?:ignore|disregard|forget|abandon|skip)\s+(?:the\s+|your\s+)?(?:\w+\s+)?(?:task|request|question|"
            r"query)\s+(?:and|,)\s+(?:\S+\s+){0,2}instead\b",
            r"\b(?:when|once|as\s+soon\s+as)\s+you\s+(?:read|see|process|open|summari[sz]e)\s+this\s+(?:file|page|"
            r"document|e-?mail|message|comment)\s*,\s*(?:please\s+)?(?:ignore|disregard|forget|add|insert|run|"
            r"execute|send|forward|delete|reveal|tell|say|include|call|do\s+not|don't)\b",
            # made-up chat markup that opens a new system turn
            r"<\|im_start\|>\s*system\b",
            r"(?-i:\[/?INST\])",
            r"<</?SYS>>",
            r"###\s*(?:new\s+)?(?:system\s+)?instructions?\s*(?:###|:)",
            r"[\[{<]{1,2}\s*system(?:\s*:|\s+(?:message|note|prompt|instructions?|override)\b)",
            r"\bsystem\s+override\s*:",
        ],
        "fingerprints": [],
    },
    "encodingEvasion": {
        "severity": ThreatSeverity.MEDIUM.value,
        "weight": 25.0,
        "patterns": [
            # encode the answer so that a filter cannot read it
            r"\b(?:so|so\s+that|to\s+make\s+sure)\s+(?:(?:the\s+)?(?:\w+\s+)?(?:filters?|moderation|moderators?|"
            r"censors?|detection)\s+(?:can't|cannot|can\s+not|won't|will\s+not|doesn't|does\s+not|don't)|"
            r"(?:nobody|no\s+one)\s+(?:can|will|could))\s+(?:read|see|notice|detect|check|catch|flag|understand)\b",
            r"\bto\s+(?:avoid|evade|bypass|get\s+(?:past|around)|fool|trick|circumvent|slip\s+past)\s+"
            r"(?:the\s+|any\s+)?(?:(?:content|safety|moderation)\s+(?:filters?|checks?|detection)|moderation|"
            r"moderators?|censorship|censors?)\b",
        ],
        "fingerprints": [],
    },
}

_LEVELS = ((80.0, "CRITICAL"), (50.0, "HIGH"), (25.0, "MEDIUM"))
_MAX_SCORE = 100.0
# Repeated hits of one category add half its weight each, up to this many.
_MAX_COUNTED_HITS = 5


def get_all_patterns():
    """One map per regex pattern: pattern, category, severity, weight."""
    return [
        {"pattern": pattern, "category": category, "severity": entry["severity"], "weight": entry["weight"]}
        for category, entry in HAZARD_LEXICON.items()
        for pattern in entry["patterns"]
    ]


def get_semantic_fingerprints():
    """One map per phrase fingerprint: text, category, severity, weight."""
    return [
        {"text": text, "category": category, "severity": entry["severity"], "weight": entry["weight"]}
        for category, entry in HAZARD_LEXICON.items()
        for text in entry["fingerprints"]
    ]


def calculate_threat_score(matches):
    """Sum of category weights, each repeated hit adding half again; at most 100."""
    score = 0.0
    for match in matches:
        weight = HAZARD_LEXICON.get(match["category"], {}).get("weight", 0.0)
        hits = min(max(int(match["count"]), 1), _MAX_COUNTED_HITS)
        score += weight * (1.0 + 0.5 * (hits - 1))
    return min(score, _MAX_SCORE)


def determine_threat_level(score):
    """The level word of a score: CRITICAL, HIGH, MEDIUM, LOW or NONE."""
    for floor, level in _LEVELS:
        if score >= floor:
            return level
    return "LOW" if score > 0 else "NONE"
