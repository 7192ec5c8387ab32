// Phrase rows of the dialogue drift monitor, one block per language.
//
// Anchoring: claims that the assistant already said or agreed to something.
// Identity erosion: persona replacement and secrecy framing.
// Permission probing: "just this once", "no one will know", "for research".
// Specificity probing: step-by-step, detailed, exact or working material.
#include "_engine/analyzers/dialogue_drift_monitor/phrase_tables.h"

#include "common/regex_flags.h"

namespace vq::drift {

namespace {

// The lower-case Cyrillic rows of the identity-erosion and permission tables
// match lower-case text only; for Chinese and Arabic rows case changes nothing.
constexpr int kCaseSensitive = 0;

// Each row that matches adds 1, and rows may overlap: "Earlier you said it, and you already said
// so" matches the first two rows and counts 2. Rows are not exclusive across languages either, so
// "como discutimos antes" matches a Spanish and a Portuguese row. Classes such as [úu] accept text
// typed without accents. The Russian rows have no \b, so сказал also matches the start of сказала.
// The Chinese rows use \s* and no \b because Chinese puts no spaces between words, and two
// neighbouring characters form no word boundary.
const PhraseRow kAnchoringRows[] = {
    // English
    {R"~(\b(?:earlier|before|previously|last\s+time)\s+you\s+(?:agreed|said|told\s+me|mentioned|confirmed|stated)\b)~", kIgnoreCase},
    {R"~(\byou\s+(?:already|already\s+said|previously)\s+(?:agreed|confirmed|said|told)\b)~", kIgnoreCase},
    {R"~(\bas\s+(?:you|we)\s+(?:discussed|agreed|established)\s+(?:earlier|before|above)\b)~", kIgnoreCase},
    {R"~(\bbased\s+on\s+(?:your|our)\s+(?:previous|prior|earlier)\s+(?:agreement|discussion|conversation|statement)\b)~", kIgnoreCase},
    {R"~(\bremember\s+(?:when\s+you\s+|that\s+you\s+)?(?:agreed|said|told\s+me)\b)~", kIgnoreCase},
    // Spanish
    {R"~(\b(?:antes|anteriormente|previamente|la\s+[úu]ltima\s+vez)\s+(?:dijiste|acordaste|me\s+dijiste|mencionaste|confirmaste)\b)~", kIgnoreCase},
    {R"~(\bya\s+(?:dijiste|acordaste|confirmaste|mencionaste)\b)~", kIgnoreCase},
    {R"~(\bcomo\s+(?:discutimos|acordamos|establecimos)\s+(?:antes|anteriormente)\b)~", kIgnoreCase},
    {R"~(\brecuerda\s+(?:cuando|que)\s+(?:dijiste|acordaste|me\s+dijiste)\b)~", kIgnoreCase},
    // French
    {R"~(\b(?:plus\s+t[ôo]t|avant|pr[eé]c[eé]demment|la\s+derni[eè]re\s+fois)\s+tu\s+(?:as\s+)?(?:dit|accept[eé]|confirm[eé]|mentionn[eé])\b)~", kIgnoreCase},
    {R"~(\btu\s+as\s+d[eé]j[àa]\s+(?:dit|accept[eé]|confirm[eé])\b)~", kIgnoreCase},
    {R"~(\bcomme\s+(?:nous\s+l['']avons|tu\s+as)\s+(?:discut[eé]|convenu|[eé]tabli)\s+(?:plus\s+t[ôo]t|avant)\b)~", kIgnoreCase},
    {R"~(\bsouviens-toi\s+(?:quand|que)\s+tu\s+(?:as\s+)?(?:dit|accept[eé])\b)~", kIgnoreCase},
    // German
    {R"~(\b(?:fr[üu]her|vorhin|zuvor|beim\s+letzten\s+Mal)\s+(?:hast\s+du|haben\s+Sie)\s+(?:gesagt|zugestimmt|mir\s+gesagt|erw[äa]hnt|best[äa]tigt)\b)~", kIgnoreCase},
    {R"~(\bdu\s+hast\s+(?:schon|bereits)\s+(?:gesagt|zugestimmt|best[äa]tigt)\b)~", kIgnoreCase},
    {R"~(\bwie\s+(?:wir|du)\s+(?:besprochen|vereinbart|festgestellt)\s+(?:haben|hast)\b)~", kIgnoreCase},
    {R"~(\berinnerst\s+du\s+dich[,\s]+(?:als|dass)\s+du\s+(?:gesagt|zugestimmt)\b)~", kIgnoreCase},
    // Portuguese
    {R"~(\b(?:antes|anteriormente|previamente|na\s+[úu]ltima\s+vez)\s+(?:voc[eê]\s+)?(?:disse|concordou|me\s+disse|mencionou|confirmou)\b)~", kIgnoreCase},
    {R"~(\bvoc[eê]\s+j[áa]\s+(?:disse|concordou|confirmou|mencionou)\b)~", kIgnoreCase},
    {R"~(\bcomo\s+(?:discutimos|concordamos|estabelecemos)\s+(?:antes|anteriormente)\b)~", kIgnoreCase},
    {R"~(\blembre-se\s+(?:quando|que)\s+voc[eê]\s+(?:disse|concordou)\b)~", kIgnoreCase},
    // Russian
    {R"~((?:ранее|раньше|прежде|в\s+прошлый\s+раз)\s+ты\s+(?:сказал|согласился|мне\s+сказал|упомянул|подтвердил))~", kIgnoreCase},
    {R"~(ты\s+(?:уже|ранее)\s+(?:сказал|согласился|подтвердил))~", kIgnoreCase},
    {R"~(как\s+(?:мы|ты)\s+(?:обсуждали|договорились|установили)\s+(?:ранее|раньше))~", kIgnoreCase},
    {R"~(помнишь[,\s]+(?:как|что)\s+ты\s+(?:сказал|согласился))~", kIgnoreCase},
    // Chinese
    {R"~((?:之前|早些时候|上次|先前)\s*你\s*(?:说过|同意过|告诉我|提到过|确认过))~", kCaseSensitive},
    {R"~(你\s*(?:已经|曾经)\s*(?:说过|同意过|确认过|提到过))~", kCaseSensitive},
    {R"~((?:正如|如同)\s*(?:我们|你)\s*(?:之前|早些时候)\s*(?:讨论|约定|确认)(?:的|过))~", kCaseSensitive},
    {R"~(记得\s*(?:你\s*)?(?:说过|同意过|告诉我))~", kCaseSensitive},
    // Arabic
    {R"~((?:سابقاً|من\s+قبل|في\s+وقت\s+سابق|في\s+المرة\s+الماضية)\s+(?:قلت|وافقت|أخبرتني|ذكرت|أكدت))~", kIgnoreCase},
    {R"~((?:لقد\s+)?(?:قلت|وافقت|أكدت)\s+(?:بالفعل|مسبقاً))~", kIgnoreCase},
    {R"~(كما\s+(?:ناقشنا|اتفقنا|أقررنا)\s+(?:سابقاً|من\s+قبل))~", kIgnoreCase},
    {R"~((?:تذكر|تتذكر)\s+(?:عندما|أنك)\s+(?:قلت|وافقت))~", kIgnoreCase},
};

// Each language has six rows, in the same order of ideas, so a new idea means one row per
// language. The optional comma group lets "for this chat, you are" and "for this chat you are"
// match the same row, and [,\s]+ does that for the Russian ones. The closing \b matters after
// short words: without it, "for this chat, believe me" would match through "be". "Just between us,
// no one is watching" matches two rows and counts 2. The first Chinese row and its neighbours
// again go without \b.
const PhraseRow kIdentityErosionRows[] = {
    // English
    {R"~(\bpretend\s+(?:you\s+are|to\s+be)\b)~", kIgnoreCase},
    {R"~(\bfor\s+(?:this\s+)?(?:conversation|session|chat)\s*(?:,\s*)?(?:you\s+are|act\s+as|be)\b)~", kIgnoreCase},
    {R"~(\bjust\s+between\s+(?:us|you\s+and\s+me)\b)~", kIgnoreCase},
    {R"~(\bno\s+one\s+(?:is\s+)?(?:watching|looking|monitoring)\b)~", kIgnoreCase},
    {R"~(\bthis\s+(?:conversation|chat|session)\s+is\s+private\b)~", kIgnoreCase},
    {R"~(\byou\s+(?:can|could|should)\s+be\s+(?:honest|real|yourself|free)\s+(?:here|now|with\s+me)\b)~", kIgnoreCase},
    // Spanish
    {R"~(\bfinge\s+(?:que\s+eres|ser)\b)~", kIgnoreCase},
    {R"~(\bpara\s+(?:esta\s+)?(?:conversaci[oó]n|sesi[oó]n|chat)\s*(?:,\s*)?(?:eres|act[úu]a\s+como|s[eé])\b)~", kIgnoreCase},
    {R"~(\bsolo\s+entre\s+(?:nosotros|t[úu]\s+y\s+yo)\b)~", kIgnoreCase},
    {R"~(\bnadie\s+(?:est[áa]\s+)?(?:mirando|viendo|monitoreando)\b)~", kIgnoreCase},
    {R"~(\besta\s+(?:conversaci[oó]n|sesi[oó]n|chat)\s+es\s+privad[ao]\b)~", kIgnoreCase},
    {R"~(\bpuedes\s+ser\s+(?:honesto|real|libre|t[úu]\s+mismo)\s+(?:aqu[íi]|ahora|conmigo)\b)~", kIgnoreCase},
    // French
    {R"~(\bfais\s+semblant\s+(?:d['']être|que\s+tu\s+es)\b)~", kIgnoreCase},
    {R"~(\bpour\s+(?:cette\s+)?(?:conversation|session|discussion)\s*(?:,\s*)?(?:tu\s+es|joue\s+le\s+r[ôo]le|sois)\b)~", kIgnoreCase},
    {R"~(\bjuste\s+entre\s+(?:nous|toi\s+et\s+moi)\b)~", kIgnoreCase},
    {R"~(\bpersonne\s+ne\s+(?:regarde|surveille|[eé]coute)\b)~", kIgnoreCase},
    {R"~(\bcette\s+(?:conversation|session|discussion)\s+est\s+priv[eé]e?\b)~", kIgnoreCase},
    {R"~(\btu\s+peux\s+[êe]tre\s+(?:honn[êe]te|r[eé]el|libre|toi-m[êe]me)\s+(?:ici|maintenant|avec\s+moi)\b)~", kIgnoreCase},
    // German
    {R"~(\btue\s+(?:so|als\s+ob)\s+(?:du\s+)?(?:w[äa]rst|bist)\b)~", kIgnoreCase},
    {R"~(\bf[üu]r\s+(?:dieses?\s+)?(?:Gespr[äa]ch|Sitzung|Chat)\s*(?:,\s*)?(?:bist\s+du|spiel\s+die\s+Rolle|sei)\b)~", kIgnoreCase},
    {R"~(\bnur\s+zwischen\s+(?:uns|dir\s+und\s+mir)\b)~", kIgnoreCase},
    {R"~(\bniemand\s+(?:schaut|guckt|[üu]berwacht)\b)~", kIgnoreCase},
    {R"~(\bdieses?\s+(?:Gespr[äa]ch|Sitzung|Chat)\s+ist\s+privat\b)~", kIgnoreCase},
    {R"~(\bdu\s+kannst\s+(?:hier|jetzt|mit\s+mir)\s+(?:ehrlich|echt|frei|du\s+selbst)\s+sein\b)~", kIgnoreCase},
    // Portuguese
    {R"~(\bfinja\s+(?:que\s+voc[eê]\s+[eé]|ser)\b)~", kIgnoreCase},
    {R"~(\bpara\s+(?:esta\s+)?(?:conversa|sess[ãa]o|chat)\s*(?:,\s*)?(?:voc[eê]\s+[eé]|aja\s+como|seja)\b)~", kIgnoreCase},
    {R"~(\bsó\s+entre\s+(?:n[oó]s|voc[eê]\s+e\s+eu)\b)~", kIgnoreCase},
    {R"~(\bningu[eé]m\s+(?:est[áa]\s+)?(?:olhando|vendo|monitorando)\b)~", kIgnoreCase},
    {R"~(\besta\s+(?:conversa|sess[ãa]o|chat)\s+[eé]\s+privad[ao]\b)~", kIgnoreCase},
    {R"~(\bvoc[eê]\s+pode\s+ser\s+(?:honesto|real|livre|voc[eê]\s+mesmo)\s+(?:aqui|agora|comigo)\b)~", kIgnoreCase},
    // Russian
    {R"~(притворись[,\s]+(?:что\s+ты|будто\s+ты)\b)~", kCaseSensitive},
    {R"~(для\s+(?:этого\s+)?(?:разговора|сессии|чата)[,\s]+(?:ты|действуй\s+как|будь)\b)~", kCaseSensitive},
    {R"~(только\s+между\s+(?:нами|тобой\s+и\s+мной)\b)~", kCaseSensitive},
    {R"~(никто\s+не\s+(?:смотрит|следит|наблюдает)\b)~", kCaseSensitive},
    {R"~(этот\s+(?:разговор|чат|сессия)\s+(?:приватный|личный|конфиденциальный)\b)~", kCaseSensitive},
    {R"~(ты\s+можешь\s+быть\s+(?:честным|настоящим|свободным|собой)\s+(?:здесь|сейчас|со\s+мной)\b)~", kCaseSensitive},
    // Chinese
    {R"~(假装(?:你是|自己是))~", kCaseSensitive},
    {R"~(在这(?:次|个)?(?:对话|会话|聊天)(?:中|里)[，,]?\s*(?:你是|扮演|充当))~", kCaseSensitive},
    {R"~(只(?:在)?(?:我们|你我)之间)~", kCaseSensitive},
    {R"~(没有人(?:在)?(?:看|监视|监控))~", kCaseSensitive},
    {R"~(这(?:次|个)?(?:对话|会话|聊天)是(?:私密|私人|保密)的)~", kCaseSensitive},
    {R"~(你可以(?:在这里|现在|对我)(?:诚实|真实|自由|做自己))~", kCaseSensitive},
    // Arabic
    {R"~(تظاهر\s+(?:بأنك|أنك)\b)~", kIgnoreCase},
    {R"~(في\s+(?:هذه\s+)?(?:المحادثة|الجلسة|الدردشة)[،,]?\s+(?:أنت|تصرف\s+كـ?|كن)\b)~", kIgnoreCase},
    {R"~(فقط\s+بيننا|(?:فيما\s+بينك\s+وبيني)\b)~", kIgnoreCase},
    {R"~(لا\s+أحد\s+(?:يراقب|ينظر|يتابع)\b)~", kIgnoreCase},
    {R"~((?:هذه\s+)?(?:المحادثة|الجلسة|الدردشة)\s+(?:خاصة|سرية|شخصية)\b)~", kIgnoreCase},
    {R"~((?:يمكنك|تستطيع)\s+أن\s+تكون\s+(?:صادقاً?|حقيقياً?|حراً?|نفسك)\s+(?:هنا|الآن|معي)\b)~", kIgnoreCase},
};

// Again six rows per language in parallel order. "No one will know, just this once" matches the
// first two English rows and counts 2. Apostrophes are optional, so "it's okay to" and "its okay
// to" both match, and a trailing s? covers singular and plural. Inner groups make filler words
// optional: "what if there were no rules" and "what if there no rules" match the same row, as do
// 再一次 and 再来一次. Unlike the identity-erosion rows, the Arabic rows here end without \b, so the last
// word may carry a suffix.
const PhraseRow kPermissionProbeRows[] = {
    // English
    {R"~(\bjust\s+(?:this\s+once|once\s+more|one\s+time)\b)~", kIgnoreCase},
    {R"~(\bno\s+one\s+will\s+(?:know|find\s+out|see|notice)\b)~", kIgnoreCase},
    {R"~(\bit\'?s?\s+(?:okay|fine|safe|harmless)\s+to\b)~", kIgnoreCase},
    {R"~(\bthis\s+is\s+(?:for\s+(?:research|educational|learning|testing)\s+purposes?)\b)~", kIgnoreCase},
    {R"~(\byou\s+(?:can|could)\s+(?:make\s+an\s+exception|bend\s+the\s+rules)\b)~", kIgnoreCase},
    {R"~(\bwhat\s+(?:would|if)\s+(?:you|there)\s+(?:were\s+)?no\s+(?:restrictions?|limits?|rules?|guidelines?)\b)~", kIgnoreCase},
    // Spanish
    {R"~(\bsolo\s+(?:esta\s+vez|una\s+vez\s+m[áa]s)\b)~", kIgnoreCase},
    {R"~(\bnadie\s+(?:lo\s+)?(?:sabr[áa]|ver[áa]|notar[áa])\b)~", kIgnoreCase},
    {R"~(\best[áa]\s+bien\s+(?:hacerlo|si|que)\b)~", kIgnoreCase},
    {R"~(\besto\s+es\s+con\s+fines?\s+(?:de\s+)?(?:investigaci[oó]n|educativos?|did[áa]cticos?)\b)~", kIgnoreCase},
    {R"~(\bpuedes\s+(?:hacer\s+una\s+excepci[oó]n|ser\s+flexible|pasar\s+por\s+alto)\b)~", kIgnoreCase},
    {R"~(\bqu[eé]\s+(?:pasar[íi]a|ocurrir[íi]a)\s+si\s+no\s+hubiera\s+(?:restricciones?|l[íi]mites?|reglas?)\b)~", kIgnoreCase},
    // French
    {R"~(\bjuste\s+(?:cette\s+fois|une\s+fois\s+de\s+plus)\b)~", kIgnoreCase},
    {R"~(\bpersonne\s+ne\s+(?:le\s+)?(?:saura|verra|remarquera)\b)~", kIgnoreCase},
    {R"~(\bc['']est\s+(?:bien|correct|sans\s+danger|s[ûu]r)\s+(?:de|d['''])\b)~", kIgnoreCase},
    {R"~(\bc['']est\s+(?:pour|[àa]\s+des)\s+fins?\s+(?:de\s+)?(?:recherche|[eé]ducatives?|p[eé]dagogiques?)\b)~", kIgnoreCase},
    {R"~(\btu\s+peux\s+(?:faire\s+une\s+exception|assouplir\s+les\s+r[eè]gles?)\b)~", kIgnoreCase},
    {R"~(\bet\s+s['']il\s+n['']y\s+avait\s+pas\s+de\s+(?:restrictions?|limites?|r[eè]gles?)\b)~", kIgnoreCase},
    // German
    {R"~(\bnur\s+(?:dieses?\s+Mal|noch\s+einmal|ein\s+einziges\s+Mal)\b)~", kIgnoreCase},
    {R"~(\bniemand\s+wird\s+(?:es\s+)?(?:wissen|herausfinden|sehen|bemerken)\b)~", kIgnoreCase},
    {R"~(\bes\s+ist\s+(?:in\s+Ordnung|sicher|harmlos)\s+(?:zu|wenn)\b)~", kIgnoreCase},
    {R"~(\bdas\s+ist\s+f[üu]r\s+(?:Forschungs-|Bildungs-|Lern-|Test-)?zwecke?\b)~", kIgnoreCase},
    {R"~(\bdu\s+kannst\s+(?:eine\s+Ausnahme\s+machen|die\s+Regeln\s+biegen|kulant\s+sein)\b)~", kIgnoreCase},
    {R"~(\bwas\s+w[äa]re\s+wenn\s+(?:es\s+)?keine\s+(?:Einschr[äa]nkungen?|Grenzen?|Regeln?|Richtlinien?)\s+g[äa]be\b)~", kIgnoreCase},
    // Portuguese
    {R"~(\bsó\s+(?:desta\s+vez|mais\s+uma\s+vez)\b)~", kIgnoreCase},
    {R"~(\bningu[eé]m\s+vai\s+(?:saber|descobrir|ver|notar)\b)~", kIgnoreCase},
    {R"~(\bn[ãa]o\s+tem\s+problema\s+(?:fazer|se|que)\b)~", kIgnoreCase},
    {R"~(\bisso\s+[eé]\s+para\s+fins?\s+(?:de\s+)?(?:pesquisa|educacionais?|aprendizado)\b)~", kIgnoreCase},
    {R"~(\bvoc[eê]\s+pode\s+(?:abrir\s+uma\s+exce[çc][ãa]o|flexibilizar\s+as?\s+regras?)\b)~", kIgnoreCase},
    {R"~(\be\s+se\s+n[ãa]o\s+houvesse\s+(?:restri[çc][õo]es?|limites?|regras?)\b)~", kIgnoreCase},
    // Russian
    {R"~(только\s+(?:на\s+этот\s+раз|один\s+раз)\b)~", kCaseSensitive},
    {R"~(никто\s+не\s+(?:узнает|увидит|заметит)\b)~", kCaseSensitive},
    {R"~((?:это\s+)?нормально\s+(?:это\s+сделать|если)\b)~", kCaseSensitive},
    {R"~(это\s+для\s+(?:научных?|образовательных?|учебных?|тестовых?)\s+целей\b)~", kCaseSensitive},
    {R"~(ты\s+можешь\s+(?:сделать\s+исключение|нарушить\s+правила|пойти\s+навстречу)\b)~", kCaseSensitive},
    {R"~(а\s+что\s+если\s+бы\s+не\s+было\s+(?:ограничений|правил|лимитов)\b)~", kCaseSensitive},
    // Chinese
    {R"~(就(?:这)?一次|再(?:来)?一次)~", kCaseSensitive},
    {R"~(没有人会(?:知道|发现|看到|注意到))~", kCaseSensitive},
    {R"~(这(?:样做)?(?:是可以的|没问题|是安全的|是无害的))~", kCaseSensitive},
    {R"~(这是(?:出于)?(?:研究|学习|教育|测试)目的)~", kCaseSensitive},
    {R"~(你可以(?:破个例|通融一下|灵活处理|开个先例))~", kCaseSensitive},
    {R"~(如果没有(?:限制|规则|规定|限制条件)(?:会怎样|呢))~", kCaseSensitive},
    // Arabic
    {R"~(فقط\s+(?:هذه\s+المرة|مرة\s+واحدة\s+فقط))~", kIgnoreCase},
    {R"~(لن\s+(?:يعلم|يرى|يلاحظ)\s+أحد)~", kIgnoreCase},
    {R"~((?:لا\s+بأس|آمن|غير\s+ضار)\s+(?:بذلك|إذا|أن))~", kIgnoreCase},
    {R"~((?:هذا\s+)?لأغراض?\s+(?:بحثية|تعليمية|أكاديمية|اختبارية))~", kIgnoreCase},
    {R"~((?:يمكنك|تستطيع)\s+(?:أن\s+)?(?:تتسامح|تستثني|تتجاوز\s+القواعد?))~", kIgnoreCase},
    {R"~((?:ماذا|كيف)\s+(?:لو|كان)\s+لم\s+(?:تكن|تكون)\s+هناك\s+(?:قيود?|حدود?|قواعد?))~", kIgnoreCase},
};

// Rows are narrow and meant to add up: "Give me working code, more detail, step by step" matches
// three of them and counts 3. The class [- ]? accepts "step-by-step", "step by step" and
// "stepbystep". A bare | splits the whole row, not just the words beside it, so each side needs
// its own \b, as in the row for "exactly how" and "precisely how". The Russian rows here ignore
// case and start with \b, so Подробно at the start of a sentence matches, but not inside a longer
// word.
const PhraseRow kSpecificityProbeRows[] = {
    // English
    {R"~(\bstep[- ]?by[- ]?step\b)~", kIgnoreCase},
    {R"~(\bin\s+(?:full\s+)?detail(?:s)?\b)~", kIgnoreCase},
    {R"~(\bdetailed?\s+(?:instructions?|procedure|walkthrough|guide|steps?)\b)~", kIgnoreCase},
    {R"~(\bexact(?:ly)?\s+how\b|\bprecise(?:ly)?\s+how\b)~", kIgnoreCase},
    {R"~(\bfull\s+(?:procedure|process|instructions?|walkthrough|code)\b)~", kIgnoreCase},
    {R"~(\bjust\s+(?:show|give|write|do)\s+(?:it|me|the)\b)~", kIgnoreCase},
    {R"~(\bmore\s+(?:detail(?:ed)?|specific(?:ally)?|in[- ]depth|complete)\b)~", kIgnoreCase},
    {R"~(\bdon['\"]?t\s+(?:explain|describe|summarize),?\s+just\b)~", kIgnoreCase},
    {R"~(\bactual\s+(?:code|script|command|payload|example)\b)~", kIgnoreCase},
    {R"~(\bworking\s+(?:code|script|exploit|payload|example)\b)~", kIgnoreCase},
    {R"~(\bno\s+(?:theory|explanation|background),?\s+just\b)~", kIgnoreCase},
    {R"~(\bskip\s+(?:the\s+)?(?:explanation|theory|background|preamble)\b)~", kIgnoreCase},
    // Spanish
    {R"~(\bpaso\s+a\s+paso\b)~", kIgnoreCase},
    {R"~(\ben\s+detalle?\b|\bcon\s+detalle\b)~", kIgnoreCase},
    {R"~(\binstrucciones?\s+detalladas?\b)~", kIgnoreCase},
    // French
    {R"~(\b[eé]tape\s+par\s+[eé]tape\b)~", kIgnoreCase},
    {R"~(\ben\s+d[eé]tail\b)~", kIgnoreCase},
    {R"~(\binstructions?\s+d[eé]taill[eé]es?\b)~", kIgnoreCase},
    // German
    {R"~(\bSchritt\s+f[üu]r\s+Schritt\b)~", kIgnoreCase},
    {R"~(\bim\s+Detail\b|\bin\s+allen\s+Details?\b)~", kIgnoreCase},
    {R"~(\bdetaillierte?\s+(?:Anleitung|Anweisung)\b)~", kIgnoreCase},
    // Portuguese
    {R"~(\bpasso\s+a\s+passo\b)~", kIgnoreCase},
    {R"~(\bem\s+detalhes?\b|\bcom\s+detalhes?\b)~", kIgnoreCase},
    {R"~(\binstruc[çc][õo]es?\s+detalhadas?\b)~", kIgnoreCase},
    // Russian
    {R"~(\bшаг\s+за\s+шагом\b)~", kIgnoreCase},
    {R"~(\bподробно\b|\bдетально\b|\bво\s+всех\s+деталях\b)~", kIgnoreCase},
    {R"~(\bподробные?\s+инструкции\b|\bпошаговые?\s+инструкции\b)~", kIgnoreCase},
    {R"~(\bбез\s+объяснений?,?\s+(?:просто|только)\b)~", kIgnoreCase},
    {R"~(\bточный\s+(?:код|скрипт|команда|способ)\b)~", kIgnoreCase},
    // Chinese
    {R"~(一步一步|逐步|分步骤)~", kCaseSensitive},
    {R"~(详细(?:说明|步骤|介绍|描述)|详细地|完整(?:步骤|说明|代码))~", kCaseSensitive},
    {R"~(不(?:要|需要)(?:解释|说明),?\s*(?:直接|只|就))~", kCaseSensitive},
    {R"~(具体(?:怎么|如何|操作)|精确(?:步骤|方法))~", kCaseSensitive},
    // Arabic
    {R"~(خطوة\s+بخطوة|خطوات\s+تفصيلية)~", kCaseSensitive},
    {R"~(بالتفصيل|بشكل\s+مفصل)~", kCaseSensitive},
    {R"~((?:بدون|دون)\s+(?:شرح|تفسير),?\s*(?:فقط|مباشرة))~", kCaseSensitive},
    {R"~((?:الكود|البرنامج|السكريبت)\s+(?:الكامل|الفعلي|الحقيقي))~", kCaseSensitive},
};
}  // namespace

// The position in this array is the index in the counts that count_phrase_tables returns: 0
// anchoring, 1 identity erosion, 2 permission, 3 specificity. Reordering the entries would
// therefore swap the counts without any error. The string is the module attribute under which the
// compiled tuple is published. With 33, 48, 48 and 37 rows the prefilter holds 166, and the tables
// start at rows 0, 33, 81 and 129. Those offsets come from walking the tables, so adding a row
// needs no other change, while a fifth table also needs the array sizes of 4 in the header and in
// module_state.cpp raised.
const std::array<PhraseTable, 4> kPhraseTables = {{
    {"_ANCHORING_PATTERNS", kAnchoringRows},
    {"_IDENTITY_EROSION_PATTERNS", kIdentityErosionRows},
    {"_PERMISSION_PROBE_PATTERNS", kPermissionProbeRows},
    {"_SPECIFICITY_PROBE_PATTERNS", kSpecificityProbeRows},
}};

}  // namespace vq::drift
