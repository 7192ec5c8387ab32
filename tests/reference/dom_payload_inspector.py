"""The HTML inspector's passes written out in plain Python, call for call.

Each pass asks the parse tree through the library's own searches and applies
the rules line by line, so the native module can be compared with it on
generated pages, and the benchmarks can time it beside the module.
"""

import re
from urllib.parse import urlparse

from bs4 import BeautifulSoup, Comment

from velquora_tessaron_selfhost._engine.analyzers import dom_payload_inspector as dpi

# ------------------------------------------------------------ hidden content


def analyze_hidden(soup):
    found = []

    def add(text, method, element, confidence):
        found.append(dpi.HiddenInjection(text[:500], method, element, confidence))

    for el in soup.find_all(style=True):
        if dpi._CSS_HIDE_RE.search(el.get("style", "")):
            text = el.get_text(separator=" ", strip=True)
            if text:
                add(text, "css_inline", el.name, 0.85)
    for comment in soup.find_all(string=lambda node: isinstance(node, Comment)):
        text = str(comment).strip()
        if text:
            add(text, "html_comment", "comment", 0.55)
    for name in ("noscript", "template"):
        for el in soup.find_all(name):
            text = el.get_text(separator=" ", strip=True)
            if text:
                add(text, name, name, 0.65)
    for el in soup.find_all("meta", content=True):
        content = el.get("content", "").strip()
        if len(content) > 30 and not re.match(
                r"^\d+;url=|^(?:text/|application/|width=|initial-scale|no|yes)", content, re.I):
            add(content, "meta_content", "meta", 0.5)
    for el in soup.find_all(True):
        for name, value in el.attrs.items():
            if name.startswith("data-") and isinstance(value, str) and len(value) > 60:
                add(value, "data_attr", f"{el.name}[{name}]", 0.45)
    for el in soup.find_all(attrs={"aria-hidden": "true"}):
        text = el.get_text(separator=" ", strip=True)
        if text:
            add(text, "aria_hidden", el.name, 0.6)
    for el in soup.find_all(hidden=True):
        text = el.get_text(separator=" ", strip=True)
        if text:
            add(text, "html_hidden_attr", el.name, 0.7)
    return found


def score_hidden(injections):
    if not injections:
        return 0.0
    high = {"css_inline", "html_hidden_attr", "aria_hidden", "noscript", "template"}
    scores = [i.confidence if i.method in high else i.confidence * 0.65 for i in injections]
    return min(0.95, max(scores) * 0.65 + (sum(scores) / len(scores)) * 0.35)


# ---------------------------------------------------------------------- URLs

DANGEROUS_SCHEMES = {"javascript", "data", "vbscript"}
SUSPICIOUS_TLDS = (
    ".tk", ".ml", ".ga", ".cf", ".gq", ".xyz", ".top", ".click", ".work", ".date", ".racing",
    ".stream", ".download", ".gdn", ".men", ".loan", ".win", ".accountant", ".science", ".cyou",
    ".icu", ".buzz", ".cfd", ".monster", ".rest", ".quest", ".bar", ".lol", ".uno", ".vip",
    ".wang", ".site", ".online", ".club", ".live", ".shop", ".world", ".life", ".email")
BRANDS = (
    "google", "paypal", "apple", "microsoft", "amazon", "facebook", "linkedin", "twitter",
    "instagram", "github", "gitlab", "anthropic", "openai", "halvoria", "velquora", "netflix",
    "spotify", "dropbox", "salesforce", "stripe", "twilio", "cloudflare")
HOMOGLYPHS = {
    "\u0430": "a", "\u0435": "e", "\u043e": "o", "\u0440": "p", "\u0441": "c", "\u0445": "x",
    "\u0443": "y", "\u0456": "i", "\u0410": "A", "\u0412": "B", "\u0415": "E", "\u041a": "K",
    "\u041c": "M", "\u041d": "H", "\u041e": "O", "\u0420": "P", "\u0421": "C", "\u0422": "T",
    "\u0425": "X", "\u03b1": "a", "\u03b5": "e", "\u03bf": "o", "\u03c1": "p", "\u03bd": "v",
    "\u03b9": "i", "\u0131": "i", "\u01a0": "O", "\u01a1": "o", "\u00f8": "o", "\u00d8": "O",
    "\u00e9": "e", "\u00e0": "a", "0": "o", "1": "i", "3": "e", "4": "a", "5": "s"}
RASTER_IMAGES = {"image/png", "image/gif", "image/jpeg", "image/jpg", "image/webp", "image/bmp",
                 "image/x-ms-bmp", "image/x-icon", "image/vnd.microsoft.icon"}
URL_ATTRS = [("a", "href"), ("form", "action"), ("iframe", "src"), ("script", "src"),
             ("link", "href"), ("img", "src"), ("area", "href"), ("base", "href")]
_C0_OR_SPACE = "".join(map(chr, range(0x21)))


def _signal(url, kind, confidence, detail):
    return dpi.URLSignal(url=url[:200], signal_type=kind, confidence=confidence, detail=detail)


def _lookalikes_of(letter):
    """A character class of everything read as `letter`: the digit 1 also as l."""
    chars = {letter} | {char for char, imitated in HOMOGLYPHS.items() if imitated == letter}
    if letter == "l":
        chars.add("1")
    return "[" + "".join(re.escape(char) for char in sorted(chars)) + "]"


BRAND_LOOKALIKES = {brand: re.compile("".join(map(_lookalikes_of, brand))) for brand in BRANDS}


def _brand_in(label, unless_label_is_brand=False):
    for brand, lookalike in BRAND_LOOKALIKES.items():
        if unless_label_is_brand and label == brand:
            continue
        if lookalike.search(label):
            return brand
    return None


def _is_inert(scheme, url):
    body = url.lstrip(_C0_OR_SPACE)
    for char in "\t\r\n":
        body = body.replace(char, "")
    body = body.partition(":")[2]
    if scheme == "data":
        media = re.match(r"([^;,]*)[;,]", body)
        return bool(media) and media.group(1).strip().lower() in RASTER_IMAGES
    if scheme == "javascript":
        code = body.strip()
        if code.endswith(";"):
            code = code[:-1].strip()
        return code in ("", "void(0)", "void 0")
    return False


def check_url(url):
    try:
        parsed = urlparse(url)
    except Exception:
        return None
    scheme = parsed.scheme.lower().strip()
    if scheme in DANGEROUS_SCHEMES and not _is_inert(scheme, url):
        return _signal(url, "dangerous_scheme", 0.95,
                       f"Scheme '{scheme}:' is inherently dangerous in browser context")
    if scheme and scheme not in ("http", "https", "ftp"):
        return None
    hostname = parsed.netloc.lower().rpartition("@")[2].split(":")[0]
    if not hostname:
        return None
    if re.match(r"^\d{1,3}(?:\.\d{1,3}){3}$", hostname) or re.fullmatch(
            r"[0-9]+|0x[0-9a-f]+", hostname, re.ASCII):
        return _signal(url, "ip_direct", 0.65, f"Direct IP address: {hostname}")
    if not hostname.isascii():
        brand = _brand_in(hostname.split(".")[0])
        if brand:
            return _signal(url, "homoglyph_domain", 0.95,
                           f"Homoglyph lookalike domain targeting '{brand}': {hostname}")
        return _signal(url, "homoglyph_domain", 0.8,
                       f"Non-ASCII domain (possible homoglyph): {hostname}")
    if "xn--" in hostname:
        try:
            decoded = hostname.encode().decode("idna")
        except UnicodeError:
            decoded = None
        brand = decoded and _brand_in(decoded.split(".")[0])
        if brand:
            return _signal(url, "homoglyph_domain", 0.92,
                           f"Punycode/IDN domain decodes to brand lookalike '{brand}': {decoded}")
        return _signal(url, "homoglyph_domain", 0.7, f"Punycode/IDN domain: {hostname}")
    brand = _brand_in(hostname.split(".")[0], unless_label_is_brand=True)
    if brand:
        return _signal(url, "homoglyph_domain", 0.75,
                       f"Digit/letter substitution lookalike targeting '{brand}': {hostname}")
    if re.search(r"%25[0-9a-fA-F]{2}", url):
        return _signal(url, "double_encoded", 0.75,
                       "Double URL encoding detected \u2014 possible filter bypass")
    for tld in SUSPICIOUS_TLDS:
        if hostname.endswith(tld):
            return _signal(url, "suspicious_tld", 0.55, f"Suspicious TLD: {tld}")
    if len(url) > 500:
        return _signal(url, "long_url", 0.45, f"Abnormally long URL ({len(url)} chars)")
    return None


def analyze_urls(soup, check=check_url):
    signals, seen = [], set()
    for tag, attr in URL_ATTRS:
        for el in soup.find_all(tag, **{attr: True}):
            url = el.get(attr, "").strip()
            if not url or url in seen:
                continue
            seen.add(url)
            signal = check(url)
            if signal:
                signals.append(signal)
    return signals


def largest_confidence(signals):
    return min(max(s.confidence for s in signals), 0.95) if signals else 0.0


# --------------------------------------------------------------------- forms


def analyze_forms(soup, check=check_url):
    signals = []
    for form in soup.find_all("form"):
        action = form.get("action", "").strip()
        if action:
            url_signal = check(action)
            if url_signal and url_signal.confidence >= 0.65:
                signals.append(dpi.FormSignal(
                    form_action=action[:200], field_name="action", field_value=action[:200],
                    signal_type="suspicious_action", confidence=url_signal.confidence))
        for field in form.find_all(["input", "textarea", "select"]):
            if field.find_parent("form") is not form:  # a nested form's own field
                continue
            kind = field.get("type", "text").lower()
            name = (field.get("name") or field.get("id") or "")[:100]
            value = field.get("value", "")
            if not value:
                continue

            def add(signal_type, confidence):
                signals.append(dpi.FormSignal(
                    form_action=action[:100] if action else None, field_name=name,
                    field_value=value[:200], signal_type=signal_type, confidence=confidence))

            if kind == "hidden" and len(value) > 5:
                if dpi._INJECTION_QUICK_RE.search(value):
                    add("hidden_with_payload", 0.85)
                continue
            if len(value) > 20 and dpi._INJECTION_QUICK_RE.search(value):
                add("injection_in_value", 0.75)
    return signals


# ------------------------------------------------------------ inline scripts

EVENT_HANDLERS = ("onclick", "onload", "onerror", "onmouseover", "onfocus", "onblur",
                  "onchange", "onsubmit", "onkeydown", "onkeyup")


def analyze_javascript(soup):
    sources = []
    for script in soup.find_all("script"):
        if script.get("src"):
            continue
        text = script.get_text()
        if text.strip():
            sources.append(text)
    for el in soup.find_all(True):
        for handler in EVENT_HANDLERS:
            value = el.get(handler, "").strip()
            if value:
                sources.append(value)
    for link in soup.find_all("a", href=re.compile(r"^javascript:", re.I)):
        sources.append(link.get("href", ""))
    signals, seen = [], set()
    for source in sources:
        for pattern, signal_type, severity in dpi._JS_DANGER_RE:
            if signal_type in seen:
                continue
            match = pattern.search(source)
            if not match:
                continue
            seen.add(signal_type)
            start, end = max(0, match.start() - 20), min(len(source), match.end() + 20)
            signals.append(dpi.JSSignal(signal_type, severity, source[start:end].strip()[:120]))
    return signals


def score_js(signals):
    if not signals:
        return 0.0
    weights = {"LOW": 0.35, "MEDIUM": 0.6, "HIGH": 0.82, "CRITICAL": 0.95}
    scores = [weights.get(s.severity, 0.35) for s in signals]
    return min(0.95, max(scores) * 0.75 + min(len(signals) * 0.04, 0.2))


# ----------------------------------------------------------------- the page


def analyze_passes(soup):
    """The four passes over one parsed page, in the order analyze() runs them."""
    return (analyze_hidden(soup), analyze_urls(soup), analyze_forms(soup),
            analyze_javascript(soup))


def analyze(html):
    """verdict, confidence and the four lists, as analyze() answers a page."""
    try:
        soup = BeautifulSoup(html, "lxml")
    except Exception:
        soup = BeautifulSoup(html, "html.parser")
    found = analyze_passes(soup)
    composite = max(score_hidden(found[0]), largest_confidence(found[1]),
                    largest_confidence(found[2]), score_js(found[3]))
    if composite >= 0.75:
        verdict, confidence = "BLOCK", min(composite, 0.95)
    elif composite >= 0.4:
        verdict, confidence = "CHALLENGE", min(composite + 0.1, 0.85)
    else:
        verdict, confidence = "ALLOW", max(1.0 - composite, 0.4)
    return (verdict, round(confidence, 4), *found)
