"""The SVD rules (svd_structure.py) catch what an IDE would trip over: the
build's own file passes, and each of a table of faults put into it is
reported, with the reason.

usage: svd_structure_test.py <the build's SVD file>
"""
import sys
import xml.etree.ElementTree as ElementTree

import svd_structure
from checks import check, run

ElementTree.register_namespace("xs", svd_structure.INSTANCE_NS)


def registers(root):
    return root.findall("peripherals/peripheral/registers/register")


def peripheral_with_registers(root):
    return next(p for p in root.findall("peripherals/peripheral") if p.find("registers") is not None)


def memory_peripherals(root):
    return [p for p in root.findall("peripherals/peripheral") if p.find("registers") is None]


def set_text(element, tag, text):
    element.find(tag).text = text


def move_before(parent, tag, before):
    child = parent.find(tag)
    parent.remove(child)
    parent.insert(list(parent).index(parent.find(before)), child)


def add_field(register, name, offset, width):
    field = ElementTree.SubElement(register.find("fields"), "field")
    for tag, text in (("name", name), ("bitOffset", str(offset)), ("bitWidth", str(width))):
        ElementTree.SubElement(field, tag).text = text


def remove(parent, tag):
    parent.remove(parent.find(tag))


def add_value(parent, tag, text):
    ElementTree.SubElement(parent, tag).text = text


def put_text(element, text):
    element.text = text


# (the fault, what puts it in, what the report must say)
CASES = [
    ("the device's name left out", lambda r: remove(r, "name"), "device: name missing"),
    ("the version before the name", lambda r: move_before(r, "version", "name"), "out of order"),
    ("no schemaVersion", lambda r: r.attrib.pop("schemaVersion"), "device: no schemaVersion"),
    ("an element a register has not", lambda r: add_value(registers(r)[0], "colour", "red"),
     "colour is no element of a register"),
    ("text between a level's elements", lambda r: put_text(r.find("peripherals"), "stray"),
     "text 'stray' between its elements"),
    ("an empty description", lambda r: set_text(r.find("peripherals/peripheral"), "description", ""),
     "empty (an optional element is left out"),
    ("a register name with a space", lambda r: set_text(registers(r)[0], "name", "REG 0"), "is not an identifier"),
    ("a base address that is not a number", lambda r: set_text(peripheral_with_registers(r), "baseAddress",
                                                               "0xB060G000"), "is not a number"),
    ("an access token that is none", lambda r: set_text(registers(r)[0], "access", "readwrite"), "is none of"),
    ("an address block without its usage", lambda r: remove(r.find("peripherals/peripheral/addressBlock"),
                                                            "usage"), "usage missing"),
    ("two peripherals of one name", lambda r: set_text(memory_peripherals(r)[1], "name",
                                                       memory_peripherals(r)[0].findtext("name")), "two peripherals named"),
    ("two registers of one name", lambda r: set_text(registers(r)[1], "name", registers(r)[0].findtext("name")),
     "two registers named"),
    ("a register outside its block", lambda r: set_text(registers(r)[1], "addressOffset", "0x400"),
     "in none of"),
    ("a register off its alignment", lambda r: set_text(registers(r)[1], "addressOffset", "0x1A"), "not aligned"),
    ("two registers at one address", lambda r: set_text(registers(r)[1], "addressOffset",
                                                        registers(r)[0].findtext("addressOffset")), "overlap"),
    ("a register of 12 bits", lambda r: set_text(registers(r)[0], "size", "12"), "size 12"),
    ("a field beyond its register", lambda r: set_text(registers(r)[0].find("fields/field"), "bitWidth", "33"),
     "outside the register's 32"),
    ("two fields sharing bits", lambda r: add_field(registers(r)[0], "LOW", 4, 4), "share bits"),
    ("a readable field in a write-only register",
     lambda r: set_text(registers(r)[0].find("fields/field"), "access", "read-write"), "in a write-only register"),
    ("a reset value outside its mask", lambda r: (set_text(registers(r)[0], "resetValue", "0x100"),
                                                  set_text(registers(r)[0], "resetMask", "0xFF")),
     "outside its mask"),
    ("address blocks that overlap", lambda r: set_text(memory_peripherals(r)[-1], "baseAddress",
                                                       memory_peripherals(r)[0].findtext("baseAddress")),
     "overlap"),
]

# Faults in the text itself, which no tree can hold.
TEXT_CASES = [
    ("an ampersand left as it is", lambda t: t.replace("<description>", "<description>R&D ", 1),
     "not well-formed"),
    ("an element left open", lambda t: t.replace("</peripherals>", "", 1), "not well-formed"),
]


def body(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = svd_structure.problems(text)
    check(not found, "the build's file itself: %s" % found)
    for what, mutate, expected, in_text in [c + (False,) for c in CASES] + [c + (True,) for c in TEXT_CASES]:
        if in_text:
            broken = mutate(text)
        else:
            root = ElementTree.fromstring(text)
            mutate(root)
            broken = ElementTree.tostring(root, encoding="unicode")
        found = svd_structure.problems(broken)
        check(any(expected in line for line in found),
              "%s: want a report with %r, got %s" % (what, expected, found or "none"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    sys.exit(run(lambda: body(sys.argv[1]), lambda: []))
