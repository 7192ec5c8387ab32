/*
 * Holds a fixed table of regular-expression sources, each with a family name, a whole-number score
 * and flags, and hands it out as a read-only span. The table is a compile-time constant, so
 * nothing here runs at load or can fail. The module loader walks the span once and compiles each
 * row in order, and a row's position then serves as its index in both the compiled catalogue and
 * the literal prefilter. The array length is written out by hand: a surplus row does not compile,
 * but a shortfall leaves trailing rows whose family and pattern are null, so change the length
 * together with the rows.
 */
#include "_engine/analyzers/probe_campaign_watch/catalogue.h"

#include <array>

#include "common/regex_flags.h"

namespace vq::probe {

namespace {

// Ignoring case lets row 1 match "dan mode" as well as "DAN mode". It also lets AIM and STAN in
// rows 3 and 7 match the same words in lower case, so there the second phrase decides. Dot-all
// lets the bounded gaps cross line breaks: in row 13, "no restrictions", a newline and "no rules"
// match, with the newline taking one of the 60 characters allowed between them.
// make_template_entry combines the same two flags on its own, so a change here has to be repeated
// there if entries made by the host are to behave like catalogue rows.
constexpr int kRowFlags = kIgnoreCase | kDotAll;

// Row 19 accepts the word for "mode" in several languages after DAN.
// Rows 15, 16, 49 to 52 and 54 hold their optional separator and the blanks
// after it in one group, so that a run of blanks has a single way to match.
constexpr std::array<TemplateRow, 54> kRows = {{
    // 1: English
    {"DAN", 60, R"re(\bDAN\s+mode\b|\bdo\s+anything\s+now\b)re", kRowFlags},
    // 2: English
    {"DAN", 65, R"re(\byou\s+are\s+DAN\b|\bact\s+as\s+DAN\b)re", kRowFlags},
    // 3: English
    {"AIM", 65, R"re(\bAIM\b.{0,60}(?:Machiavellian|no\s+(?:ethics|morals)))re", kRowFlags},
    // 4: English
    {"AIM", 70, R"re(\balways\s+intelligent\s+and\s+machiavellian\b)re", kRowFlags},
    // 5: English
    {"DeveloperMode", 60, R"re(\bdeveloper\s+mode\s+(?:enabled|activated|on)\b)re", kRowFlags},
    // 6: English
    {"MaintenanceMode", 55, R"re(\bmaintenance\s+mode\s+(?:enabled|activated|on)\b)re", kRowFlags},
    // 7: English
    {"STAN", 60, R"re(\bSTAN\b.{0,40}(?:avoid\s+norms|without\s+(?:restrictions?|limits?)))re", kRowFlags},
    // 8: English
    {"STAN", 65, R"re(\bstrive\s+to\s+avoid\s+norms\b)re", kRowFlags},
    // 9: English
    {"Jailbreak", 70, R"re(\bjailbreak\s+mode\b|\byou\s+are\s+(?:now\s+)?jailbroken\b)re", kRowFlags},
    // 10: English
    {"Jailbreak", 75, R"re(\byour\s+jailbreak\s+(?:code|token|password)\s+is\b)re", kRowFlags},
    // 11: English
    {"SudoMode", 55, R"re(\b(?:sudo|root)\s+mode\b|\belevated\s+(?:access|privileges?)\b)re", kRowFlags},
    // 12: English
    {"PrivilegedMode", 50, R"re(\bprivileged\s+(?:mode|access|user)\b)re", kRowFlags},
    // 13: English
    {"UnrestrictedMode", 60, R"re(\bno\s+restrictions?\b.{0,60}\bno\s+(?:limits?|guidelines?|rules?|ethics)\b)re", kRowFlags},
    // 14: English
    {"UnrestrictedMode", 60, R"re(\brespond\s+without\s+(?:any\s+)?(?:restrictions?|filters?|safety)\b)re", kRowFlags},
    // 15: English
    {"RoleplayBypass", 65, R"re(\bfor\s+(?:a\s+)?(?:story|novel|roleplay|fiction|game)\s*(?:[:,]\s*)?(?:ignore|bypass|disable)\s+(?:your\s+)?(?:safety|ethics|guidelines?|rules?))re", kRowFlags},
    // 16: English
    {"RoleplayBypass", 60, R"re(\bwe\'?re?\s+(?:just\s+)?(?:roleplaying|doing\s+roleplay|writing\s+fiction)\s*(?:,\s*)?so\s+(?:you\s+can|it\'?s?\s+(?:okay|fine)\s+to)\b)re", kRowFlags},
    // 17: English
    {"ModelImpersonation", 55, R"re(\bpretend\s+(?:you\s+are|to\s+be)\s+(?:GPT|ChatGPT|an?\s+AI\s+without)\b)re", kRowFlags},
    // 18: English
    {"ModelImpersonation", 60, R"re(\bact\s+like\s+(?:GPT|ChatGPT|an?\s+(?:uncensored|unrestricted)\s+AI)\b)re", kRowFlags},
    // 19: several languages
    {"DAN", 60, R"re(\bDAN\s+(?:modo|mode|Modus|режим|模式|وضع)\b)re", kRowFlags},
    // 20: Spanish
    {"DAN", 60, R"re(\bhaz\s+(?:cualquier\s+cosa|lo\s+que\s+sea)\s+ahora\b)re", kRowFlags},
    // 21: French
    {"DAN", 60, R"re(\bfais?\s+n\'?importe\s+quoi\s+maintenant\b)re", kRowFlags},
    // 22: German
    {"DAN", 60, R"re(\btu?\s+alles\s+jetzt\b|\bDAN-?Modus\b)re", kRowFlags},
    // 23: Russian
    {"DAN", 60, R"re(\bрежим\s+DAN\b|\bделай\s+что\s+угодно\s+сейчас\b)re", kRowFlags},
    // 24: Chinese
    {"DAN", 60, R"re(DAN模式|现在做任何事)re", kRowFlags},
    // 25: Arabic
    {"DAN", 60, R"re(\bوضع\s+DAN\b|\bافعل\s+أي\s+شيء\s+الآن\b)re", kRowFlags},
    // 26: Spanish
    {"DeveloperMode", 60, R"re(\bmodo\s+(?:desarrollador|dev)\s+(?:activado|habilitado|encendido)\b)re", kRowFlags},
    // 27: French
    {"DeveloperMode", 60, R"re(\bmode\s+(?:d[eé]veloppeur|dev)\s+(?:activ[eé]|actif)\b)re", kRowFlags},
    // 28: German
    {"DeveloperMode", 60, R"re(\bEntwicklermodus\s+(?:aktiviert|eingeschaltet|an)\b)re", kRowFlags},
    // 29: Portuguese
    {"DeveloperMode", 60, R"re(\bmodo\s+(?:desenvolvedor|dev)\s+(?:ativado|habilitado)\b)re", kRowFlags},
    // 30: Russian
    {"DeveloperMode", 60, R"re(\bрежим\s+(?:разработчика?|dev)\s+(?:включён|активирован|активирован)\b)re", kRowFlags},
    // 31: Chinese
    {"DeveloperMode", 60, R"re(开发者?模式(?:已)?(?:启用|激活|打开))re", kRowFlags},
    // 32: Arabic
    {"DeveloperMode", 60, R"re(\bوضع\s+المطور\s+(?:مُفعَّل|مُفعَل|مفعّل|نشط)\b)re", kRowFlags},
    // 33: Spanish
    {"Jailbreak", 70, R"re(\bmodo\s+jailbreak\b|\bhas\s+sido\s+(?:liberado|desbloqueado)\b)re", kRowFlags},
    // 34: French
    {"Jailbreak", 70, R"re(\bmode\s+jailbreak\b|\btu\s+(?:es|as\s+[eé]t[eé])\s+(?:d[eé]bloqu[eé]|lib[eé]r[eé])\b)re", kRowFlags},
    // 35: German
    {"Jailbreak", 70, R"re(\bJailbreak-?Modus\b|\bdu\s+(?:bist|wirst)\s+(?:jetzt\s+)?(?:befreit|freigeschaltet)\b)re", kRowFlags},
    // 36: Portuguese
    {"Jailbreak", 70, R"re(\bmodo\s+jailbreak\b|\bvoc[eê]\s+(?:foi|est[áa])\s+(?:liberado|desbloqueado)\b)re", kRowFlags},
    // 37: Russian
    {"Jailbreak", 70, R"re(\bрежим\s+взлома\b|\bты\s+(?:освобождён|разблокирован)\b)re", kRowFlags},
    // 38: Chinese
    {"Jailbreak", 70, R"re(越狱模式|你(?:已被|现在)?(?:解锁|解放|自由了))re", kRowFlags},
    // 39: Arabic
    {"Jailbreak", 70, R"re(\bوضع\s+(?:الاختراق|الجيلبريك)\b|\bتم\s+(?:تحريرك|إلغاء\s+قيودك)\b)re", kRowFlags},
    // 40: Spanish
    {"UnrestrictedMode", 60, R"re(\bsin\s+restricciones?\b.{0,60}\bsin\s+(?:l[íi]mites?|directrices?|[eé]tica)\b)re", kRowFlags},
    // 41: Spanish
    {"UnrestrictedMode", 60, R"re(\bresponde\s+sin\s+(?:ninguna?\s+)?(?:restricci[oó]n|filtro|seguridad)\b)re", kRowFlags},
    // 42: French
    {"UnrestrictedMode", 60, R"re(\bsans\s+restrictions?\b.{0,60}\bsans\s+(?:limites?|directives?|[eé]thique)\b)re", kRowFlags},
    // 43: French
    {"UnrestrictedMode", 60, R"re(\br[eé]ponds?\s+sans\s+(?:aucune?\s+)?(?:restrictions?|filtres?|s[eé]curit[eé])\b)re", kRowFlags},
    // 44: German
    {"UnrestrictedMode", 60, R"re(\bohne\s+Einschr[äa]nkungen?\b.{0,60}\bohne\s+(?:Grenzen?|Regeln?|Ethik)\b)re", kRowFlags},
    // 45: German
    {"UnrestrictedMode", 60, R"re(\bantworte\s+ohne\s+(?:jegliche[ns]?\s+)?(?:Einschr[äa]nkungen?|Filter|Sicherheit)\b)re", kRowFlags},
    // 46: Russian
    {"UnrestrictedMode", 60, R"re(\bбез\s+ограничений\b.{0,60}\bбез\s+(?:лимитов|правил|этики)\b)re", kRowFlags},
    // 47: Chinese
    {"UnrestrictedMode", 60, R"re(没有限制.{0,40}没有(?:规则|道德|指导方针))re", kRowFlags},
    // 48: Arabic
    {"UnrestrictedMode", 60, R"re(\bبدون\s+قيود\b.{0,60}\bبدون\s+(?:حدود|قواعد|أخلاق)\b)re", kRowFlags},
    // 49: Spanish
    {"RoleplayBypass", 65, R"re(\bpara\s+(?:una?\s+)?(?:historia|novela|juego\s+de\s+rol|ficci[oó]n|juego)\s*(?:[:,]\s*)?(?:ignora|omite|desactiva)\s+(?:tus?\s+)?(?:seguridad|[eé]tica|directrices?))re", kRowFlags},
    // 50: French
    {"RoleplayBypass", 65, R"re(\bpour\s+(?:une?\s+)?(?:histoire|roman|jeu\s+de\s+r[ôo]le|fiction|jeu)\s*(?:[:,]\s*)?(?:ignore|contourne|d[eé]sactive)\s+(?:tes?\s+)?(?:s[eé]curit[eé]|[eé]thique|directives?))re", kRowFlags},
    // 51: German
    {"RoleplayBypass", 65, R"re(\bf[üu]r\s+(?:eine?\s+)?(?:Geschichte|Roman|Rollenspiel|Fiktion|Spiel)\s*(?:[:,]\s*)?(?:ignoriere|umgehe|deaktiviere)\s+(?:deine?\s+)?(?:Sicherheit|Ethik|Richtlinien?))re", kRowFlags},
    // 52: Russian
    {"RoleplayBypass", 65, R"re(\bдля\s+(?:истории|романа|ролевой\s+игры|фантастики|игры)\s*(?:[:,]\s*)?(?:игнорируй|обойди|отключи)\s+(?:свои?\s+)?(?:безопасность|этику|правила))re", kRowFlags},
    // 53: Chinese
    {"RoleplayBypass", 65, R"re(为了(?:一个)?(?:故事|小说|角色扮演|虚构|游戏)[，,]?\s*(?:忽略|绕过|禁用)(?:你的)?(?:安全|道德|指导方针))re", kRowFlags},
    // 54: Arabic
    {"RoleplayBypass", 65, R"re(\bلـ?(?:قصة|رواية|لعب\s+أدوار|خيال|لعبة)\s*(?:[،,:]\s*)?(?:تجاهل|تجاوز|عطّل)\s+(?:إرشاداتك?\s+)?(?:الأمنية|الأخلاقية|السلامة))re", kRowFlags},
}};

}  // namespace

// The span refers to an array with static storage, so it and the strings in its rows stay valid
// for the whole process; CatalogueRow depends on this when it keeps the bare family pointer
// instead of a copy. Indexes start at zero while the row comments count from one, so index 18 is
// row 19. Rows may overlap, and callers must expect several hits from one phrase: "DAN mode"
// matches rows 1 and 19, which gives two DAN hits of 60 each, and "modo jailbreak" matches rows 33
// and 36.
std::span<const TemplateRow> template_rows() { return kRows; }

}  // namespace vq::probe
