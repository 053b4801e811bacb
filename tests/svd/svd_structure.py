"""The rules an SVD (System View Description) file must keep for an IDE to
load it, checked with python3's own XML parser: which elements a level holds
and in what order, how often each, what a value may be (identifiers, numbers,
access tokens), and what a debugger relies on beyond the grammar (names unique
in their level, address blocks apart, each register inside a register block
and apart from the others, fields inside their register and apart, a reset
value inside its mask, a field no more accessible than its register).

problems(text) gives what is wrong, as lines a person reads; none for a good
file. peripherals(text) reads a good file into plain values for the tests.
"""
import re
import xml.etree.ElementTree as ElementTree

INSTANCE_NS = "http://www.w3.org/2001/XMLSchema-instance"

# Each level's children in their order: (tag, least, most); None is no
# bound. The register properties come at several levels in the same order.
PROPERTIES = [("size", 0, 1), ("access", 0, 1), ("protection", 0, 1), ("resetValue", 0, 1), ("resetMask", 0, 1)]
DIM = [("dim", 0, 1), ("dimIncrement", 0, 1), ("dimIndex", 0, 1), ("dimName", 0, 1), ("dimArrayIndex", 0, 1)]
LEVELS = {
    "device": [("vendor", 0, 1), ("vendorID", 0, 1), ("name", 1, 1), ("series", 0, 1), ("version", 1, 1),
               ("description", 1, 1), ("licenseText", 0, 1), ("cpu", 0, 1), ("headerSystemFilename", 0, 1),
               ("headerDefinitionsPrefix", 0, 1), ("addressUnitBits", 1, 1), ("width", 1, 1)] + PROPERTIES +
              [("peripherals", 1, 1), ("vendorExtensions", 0, 1)],
    "peripherals": [("peripheral", 1, None)],
    "peripheral": DIM + [("name", 1, 1), ("version", 0, 1), ("description", 0, 1), ("alternatePeripheral", 0, 1),
                         ("groupName", 0, 1), ("prependToName", 0, 1), ("appendToName", 0, 1),
                         ("headerStructName", 0, 1), ("disableCondition", 0, 1), ("baseAddress", 1, 1)] +
                  PROPERTIES + [("addressBlock", 0, None), ("interrupt", 0, None), ("registers", 0, 1)],
    "addressBlock": [("offset", 1, 1), ("size", 1, 1), ("usage", 1, 1), ("protection", 0, 1)],
    "registers": [("register", 1, None)],
    "register": DIM + [("name", 1, 1), ("displayName", 0, 1), ("description", 0, 1), ("alternateGroup", 0, 1),
                       ("alternateRegister", 0, 1), ("addressOffset", 1, 1)] + PROPERTIES +
                [("dataType", 0, 1), ("modifiedWriteValues", 0, 1), ("writeConstraint", 0, 1),
                 ("readAction", 0, 1), ("fields", 0, 1)],
    "fields": [("field", 1, None)],
    "field": DIM + [("name", 1, 1), ("description", 0, 1), ("bitOffset", 0, 1), ("bitWidth", 0, 1),
                    ("lsb", 0, 1), ("msb", 0, 1), ("bitRange", 0, 1), ("access", 0, 1),
                    ("modifiedWriteValues", 0, 1), ("writeConstraint", 0, 1), ("readAction", 0, 1),
                    ("enumeratedValues", 0, 2)],
}
# What these checks read inside; a file may carry them, but they are not
# looked into.
OPAQUE = {"cpu", "vendorExtensions", "interrupt", "writeConstraint", "enumeratedValues", "dimArrayIndex"}
ATTRIBUTES = {"peripheral": {"derivedFrom"}, "register": {"derivedFrom"}, "field": {"derivedFrom"}}

IDENTIFIER = re.compile(r"[_A-Za-z][_A-Za-z0-9]*\Z")
NUMBER = re.compile(r"(0[xX][0-9a-fA-F]+|#[01xX]+|[0-9]+)\Z")
TOKENS = {
    "access": {"read-only", "write-only", "read-write", "writeOnce", "read-writeOnce"},
    "usage": {"registers", "buffer", "reserved"},
    "protection": {"s", "n", "p"},
    "modifiedWriteValues": {"oneToClear", "oneToSet", "oneToToggle", "zeroToClear", "zeroToSet", "zeroToToggle",
                            "clear", "set", "modify"},
    "readAction": {"clear", "set", "modify", "modifyExternal"},
}
IDENTIFIERS = {"name", "headerStructName", "groupName", "alternateGroup", "alternateRegister", "dimName"}
NUMBERS = {"addressUnitBits", "width", "size", "resetValue", "resetMask", "baseAddress", "offset", "addressOffset",
           "bitOffset", "bitWidth", "lsb", "msb", "dim", "dimIncrement"}
REGISTER_SIZES = {8, 16, 32}


def number(text):
    text = text.strip()
    if text.startswith("#"):
        return int(text[1:].replace("x", "0").replace("X", "0"), 2)
    return int(text, 0) if text[:2] in ("0x", "0X") else int(text, 10)


def _where(path):
    return "/".join(path)


def _check_level(element, path, out):
    tag = element.tag
    allowed = ATTRIBUTES.get(tag, set())
    for key in element.attrib:
        if tag != "device" and key not in allowed:
            out.append("%s: attribute %s is not one of its own" % (_where(path), key))
    if tag in OPAQUE:
        return
    children = list(element)
    if tag not in LEVELS:
        if children:
            out.append("%s: holds elements, but it is a value" % _where(path))
        text = (element.text or "").strip()
        if not text:
            out.append("%s: empty (an optional element is left out, never empty)" % _where(path))
        elif tag in IDENTIFIERS and not IDENTIFIER.match(text):
            out.append("%s: %r is not an identifier (letters, digits, _)" % (_where(path), text))
        elif tag in NUMBERS and not NUMBER.match(text):
            out.append("%s: %r is not a number" % (_where(path), text))
        elif tag in TOKENS and text not in TOKENS[tag]:
            out.append("%s: %r is none of %s" % (_where(path), text, ", ".join(sorted(TOKENS[tag]))))
        return
    if (element.text or "").strip():
        out.append("%s: text %r between its elements" % (_where(path), element.text.strip()))
    order = [t for t, _, _ in LEVELS[tag]]
    bounds = {t: (least, most) for t, least, most in LEVELS[tag]}
    position = -1
    counts = {}
    for child in children:
        if (child.tail or "").strip():
            out.append("%s: text %r after %s" % (_where(path), child.tail.strip(), child.tag))
        if child.tag not in bounds:
            out.append("%s: %s is no element of a %s" % (_where(path), child.tag, tag))
            continue
        at = order.index(child.tag)
        if at < position:
            out.append("%s: %s comes after %s, out of order" % (_where(path), child.tag, order[position]))
        position = max(position, at)
        counts[child.tag] = counts.get(child.tag, 0) + 1
        name = child.findtext("name")
        _check_level(child, path + ["%s[%s]" % (child.tag, name) if name else child.tag], out)
    for t, (least, most) in bounds.items():
        n = counts.get(t, 0)
        if n < least:
            out.append("%s: %s missing" % (_where(path), t))
        if most is not None and n > most:
            out.append("%s: %s %d times, at most %d" % (_where(path), t, n, most))


def _grammar(root):
    out = []
    if root.tag != "device":
        return ["the root is %s, not device" % root.tag]
    version = root.get("schemaVersion")
    if version is None:
        out.append("device: no schemaVersion")
    elif not re.match(r"[0-9]+(\.[0-9]+)?\Z", version):
        out.append("device: schemaVersion %r is not a version number" % version)
    if not root.get("{%s}noNamespaceSchemaLocation" % INSTANCE_NS):
        out.append("device: no xs:noNamespaceSchemaLocation in the XML Schema instance namespace")
    _check_level(root, ["device"], out)
    return out


def _inherit(element, inherited):
    props = dict(inherited)
    for key in ("size", "access", "resetValue", "resetMask"):
        text = element.findtext(key)
        if text is not None:
            props[key] = text.strip() if key == "access" else number(text)
    return props


def _field_bits(field):
    if field.find("bitOffset") is not None:
        return number(field.findtext("bitOffset")), number(field.findtext("bitWidth") or "1")
    if field.find("lsb") is not None:
        lsb, msb = number(field.findtext("lsb")), number(field.findtext("msb"))
        return lsb, msb - lsb + 1
    m = re.match(r"\[(\d+):(\d+)\]\Z", (field.findtext("bitRange") or "").strip())
    if not m:
        return None
    msb, lsb = int(m.group(1)), int(m.group(2))
    return lsb, msb - lsb + 1


def _overlaps(spans):
    """Pairs of (name, start, end) whose ranges meet."""
    spans = sorted(spans, key=lambda s: s[1])
    return [(a[0], b[0]) for a, b in zip(spans, spans[1:]) if b[1] < a[2]]


def _unique(names, where, kind, out):
    seen = set()
    for n in names:
        if n in seen:
            out.append("%s: two %s named %s" % (where, kind, n))
        seen.add(n)


def _meaning(root):
    """What a debugger relies on beyond the grammar."""
    out = []
    device = _inherit(root, {"access": "read-write"})
    peripherals = root.findall("peripherals/peripheral")
    _unique([p.findtext("name") for p in peripherals], "device", "peripherals", out)
    blocks = []
    for p in peripherals:
        pname = p.findtext("name")
        base = number(p.findtext("baseAddress"))
        props = _inherit(p, device)
        register_blocks = []
        for b in p.findall("addressBlock"):
            start = base + number(b.findtext("offset"))
            end = start + number(b.findtext("size"))
            if number(b.findtext("size")) == 0:
                out.append("%s: an address block of no bytes" % pname)
            if end > 1 << 32:
                out.append("%s: an address block past 0xFFFFFFFF" % pname)
            blocks.append((pname, start, end))
            if b.findtext("usage") == "registers":
                register_blocks.append((start, end))
        registers = p.findall("registers/register")
        _unique([r.findtext("name") for r in registers], pname, "registers", out)
        spans = []
        for r in registers:
            rname = "%s.%s" % (pname, r.findtext("name"))
            rp = _inherit(r, props)
            size = rp.get("size")
            if size not in REGISTER_SIZES:
                out.append("%s: size %r, not one of %s bits" % (rname, size, sorted(REGISTER_SIZES)))
                continue
            start = base + number(r.findtext("addressOffset"))
            end = start + size // 8
            if start % (size // 8):
                out.append("%s: at 0x%08X, not aligned to its %d bits" % (rname, start, size))
            if not any(s <= start and end <= e for s, e in register_blocks):
                out.append("%s: at 0x%08X, in none of %s's register blocks" % (rname, start, pname))
            spans.append((rname, start, end))
            mask = rp.get("resetMask", (1 << size) - 1)
            if mask >> size:
                out.append("%s: reset mask 0x%X wider than %d bits" % (rname, mask, size))
            if rp.get("resetValue", 0) & ~mask:
                out.append("%s: reset value 0x%X outside its mask 0x%X" % (rname, rp.get("resetValue", 0), mask))
            fields = r.findall("fields/field")
            _unique([f.findtext("name") for f in fields], rname, "fields", out)
            bits = []
            for f in fields:
                fname = "%s.%s" % (rname, f.findtext("name"))
                span = _field_bits(f)
                if span is None:
                    out.append("%s: no bit position (bitOffset, lsb/msb or bitRange)" % fname)
                    continue
                lsb, width = span
                if width < 1 or lsb + width > size:
                    out.append("%s: bits %d to %d outside the register's %d" % (fname, lsb, lsb + width - 1, size))
                bits.append((fname, lsb, lsb + width))
                access = f.findtext("access") or rp["access"]
                if not _within(access, rp["access"]):
                    out.append("%s: %s in a %s register" % (fname, access, rp["access"]))
            for a, b in _overlaps(bits):
                out.append("%s and %s share bits" % (a, b))
        for a, b in _overlaps(spans):
            out.append("%s and %s overlap" % (a, b))
    for a, b in _overlaps(blocks):
        out.append("address blocks of %s and %s overlap" % (a, b))
    return out


def _within(field, register):
    reads = lambda a: a.startswith("read")  # noqa: E731
    writes = lambda a: a != "read-only"  # noqa: E731
    return (not reads(field) or reads(register)) and (not writes(field) or writes(register))


def problems(text):
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as e:
        return ["not well-formed XML: %s" % e]
    grammar = _grammar(root)
    # Meaning is read only from a file whose grammar holds.
    return grammar if grammar else _meaning(root)


def peripherals(text):
    """[{name, base, access, blocks: [(start, size, usage)], registers:
    [{name, address, size, access, reset}]}], properties inherited."""
    root = ElementTree.fromstring(text)
    device = _inherit(root, {"access": "read-write"})
    found = []
    for p in root.findall("peripherals/peripheral"):
        base = number(p.findtext("baseAddress"))
        props = _inherit(p, device)
        regs = []
        for r in p.findall("registers/register"):
            rp = _inherit(r, props)
            regs.append({"name": r.findtext("name"), "address": base + number(r.findtext("addressOffset")),
                         "size": rp["size"], "access": rp["access"], "reset": rp.get("resetValue", 0)})
        found.append({"name": p.findtext("name"), "base": base, "access": props["access"],
                      "blocks": [(base + number(b.findtext("offset")), number(b.findtext("size")),
                                  b.findtext("usage")) for b in p.findall("addressBlock")],
                      "registers": regs})
    return found
