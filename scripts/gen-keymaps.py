#!/usr/bin/env python3
"""Writes the keyboard-layout files of dm/ui/keymaps from the X keyboard
tables of Debian's xkb-data package (symbols per key, evdev key numbers).

Each file maps key symbol names to PC scancodes, one "name scancode [words]"
line a symbol: "shift" and "altgr" say which modifiers give the symbol, and
"numlock" marks the keypad's digits. "common" holds the keys every PC layout
shares (modifiers, function, editing and keypad keys); each layout includes
it and lists its own keys. Only names the device model's name tables know
are written, so that a layout reads without warnings.

Run from anywhere:  scripts/gen-keymaps.py [xkb folder]
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(TOP, "dm", "ui", "keymaps")
XKB = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/X11/xkb"

# layout file name: xkb symbols "file(section)"
LAYOUTS = {
    "en-us": "us", "en-gb": "gb", "de": "de", "de-ch": "ch(de)", "fr": "fr",
    "fr-be": "be", "fr-ch": "ch(fr)", "es": "es", "it": "it", "pt": "pt",
    "pt-br": "br", "sv": "se", "no": "no", "da": "dk", "fi": "fi", "nl": "nl",
    "is": "is", "pl": "pl",
}
BASE = "pc"

# X key names the device model's tables spell otherwise.
RENAMED = {"Prior": "Page_Up", "Next": "Page_Down", "Multi_key": "Multi_Key"}

# Linux input codes of the keys a PC's scancode set 1 reaches with the 0xE0
# prefix (bit 7 here), and the keys of Japanese and Brazilian keyboards.
EXTENDED = {
    89: 0x73, 92: 0x79, 93: 0x70, 94: 0x7b, 96: 0x9c, 97: 0x9d, 98: 0xb5,
    99: 0xb7, 100: 0xb8, 102: 0xc7, 103: 0xc8, 104: 0xc9, 105: 0xcb,
    106: 0xcd, 107: 0xcf, 108: 0xd0, 109: 0xd1, 110: 0xd2, 111: 0xd3,
    117: 0x59, 119: 0xc6, 121: 0x7e, 124: 0x7d, 125: 0xdb, 126: 0xdc, 127: 0xdd,
}
# Keys no keyboard has (xkb's stand-ins for modifiers) or that duplicate a
# keypad key under another number.
UNREAL = {"LVL3", "MDSW", "ALT", "META", "SUPR", "HYPR", "KPPT"}
# Alt+Print Screen is a key of its own to the PC.
FIXED = {"Sys_Req": 0x54}


def known_names():
    names = set()
    for f in ("keymap_latin1.cpp", "keymap_vnc_names.cpp", "keymap_sdl_names.cpp"):
        text = open(os.path.join(TOP, "dm", "ui", f)).read()
        names.update(re.findall(r'\{"(\w+)", (?:0x[0-9a-f]+|\d+)\}', text))
    return names


def latin1_by_code():
    text = open(os.path.join(TOP, "dm", "ui", "keymap_latin1.cpp")).read()
    table = {}
    for name, code in re.findall(r'\{"(\w+)", (0x[0-9a-f]+)\}', text):
        table.setdefault(int(code, 16), name)
    return table


def scancodes():
    """xkb key name -> PC scancode, through the evdev key numbers."""
    codes, aliases = {}, {}
    for f in ("evdev", "aliases"):
        text = strip_comments(open(os.path.join(XKB, "keycodes", f)).read())
        for name, num in re.findall(r"<(\w+|[\w+-]+)>\s*=\s*(\d+)\s*;", text):
            codes[name] = int(num)
        for a, b in re.findall(r"alias\s*<([^>]+)>\s*=\s*<([^>]+)>\s*;", text):
            aliases[a] = b
    result = {}
    for name, num in codes.items():
        linux = num - 8
        if 1 <= linux <= 88:
            result[name] = linux
        elif linux in EXTENDED:
            result[name] = EXTENDED[linux]
    for a, b in aliases.items():
        if b in result and a not in result:
            result[a] = result[b]
    return result


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def sections(path):
    """section name -> body; the default section also under None."""
    text = strip_comments(open(path).read())
    result = {}
    for m in re.finditer(r'((?:\w+\s+)*)xkb_symbols\s+"([^"]+)"\s*\{', text):
        depth, i = 1, m.end()
        while depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        body = text[m.end():i - 1]
        result[m.group(2)] = body
        if "default" in m.group(1).split() or None not in result:
            result.setdefault(None, body)
            if "default" in m.group(1).split():
                result[None] = body
    return result


def key_symbols(body):
    body = re.sub(r'\w+\s*(\[\s*\w+\s*\])?\s*=\s*"[^"]*"\s*,?', "", body)
    body = re.sub(r"actions\s*\[\s*\w+\s*\]\s*=\s*\[[^\]]*\]\s*,?", "", body)
    body = re.sub(r"symbols\s*\[\s*\w+\s*\]\s*=", "", body)
    m = re.search(r"\[([^\]]*)\]", body)
    if not m:
        return []
    return [s.strip() for s in m.group(1).split(",")]


def read_symbols(spec, keys, depth=0):
    """Merges the keys of "file(section)" into keys, level by level."""
    if depth > 20:
        raise SystemExit("include chain too deep at " + spec)
    m = re.match(r"([\w-]+)(?:\(([^)]*)\))?$", spec)
    path = os.path.join(XKB, "symbols", m.group(1))
    body = sections(path)[m.group(2)]
    pos = 0
    stmt = re.compile(r'(include|augment|replace|override)\s+"([^"]+)"|'
                      r"(?:(?:override|replace|augment)\s+)?key\s*<([^>]+)>\s*\{([^}]*)\}\s*;")
    for s in stmt.finditer(body, pos):
        if s.group(2):
            for part in re.split(r"[+|]", s.group(2)):
                part = re.sub(r":\d+$", "", part)
                if part:
                    read_symbols(part, keys, depth + 1)
            continue
        levels = keys.setdefault(s.group(3), [])
        for i, sym in enumerate(key_symbols(s.group(4))):
            if i >= len(levels):
                levels.append("NoSymbol")
            if sym and sym != "NoSymbol":
                levels[i] = sym
    return keys


def symbol_name(sym, latin1, names):
    u = re.match(r"U([0-9A-Fa-f]{4,6})$", sym)
    if u:
        code = int(u.group(1), 16)
        sym = latin1.get(code, "EuroSign" if code == 0x20AC else sym)
    sym = RENAMED.get(sym, sym)
    return sym if sym in names else None


def mapping(spec_list, codes, latin1, names):
    """key symbol name -> (scancode, words), the lowest level winning."""
    keys = {}
    for spec in spec_list:
        read_symbols(spec, keys)
    best = {}
    for key, levels in keys.items():
        if key not in codes or key in UNREAL:
            continue
        for level, sym in enumerate(levels[:4]):
            name = symbol_name(sym, latin1, names)
            if not name:
                continue
            words = [[], ["shift"], ["altgr"], ["shift", "altgr"]][level]
            if key.startswith("KP") and level == 1 and name.startswith("KP_"):
                words = ["numlock"]
            code = FIXED.get(name, codes[key])
            if name in FIXED:
                words = []
            rank = (level, code)
            if name not in best or rank < best[name][0]:
                best[name] = (rank, code, " ".join(words))
    return {n: (c, w) for n, (_, c, w) in best.items()}


def write(name, header, lines):
    with open(os.path.join(OUT, name), "w") as f:
        f.write(header)
        for line in lines:
            f.write(line + "\n")


def lines_of(m, skip=None):
    rows = sorted(m.items(), key=lambda kv: (kv[1][0], kv[1][1], kv[0]))
    out = []
    for n, (code, words) in rows:
        if skip and skip.get(n) == (code, words):
            continue
        out.append(("%s 0x%02x %s" % (n, code, words)).rstrip())
    return out


def main():
    names, latin1, codes = known_names(), latin1_by_code(), scancodes()
    os.makedirs(OUT, exist_ok=True)
    stamp = "# Generated by scripts/gen-keymaps.py from the xkb symbols %s.\n"
    common = mapping([BASE], codes, latin1, names)
    write("common", stamp % BASE, lines_of(common))
    for layout, spec in sorted(LAYOUTS.items()):
        full = mapping([BASE, spec], codes, latin1, names)
        write(layout, stamp % (BASE + "+" + spec) + "include common\n", lines_of(full, common))


main()
