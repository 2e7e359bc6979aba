#!/usr/bin/env python3
"""Checks the include rules of the tree: a folder includes only from its own layer or below.

Usage: check_layers.py SOURCE_DIR
Prints every include that breaks a rule and exits 1 when there is one.
"""
import os
import re
import sys

# Lowest first. A folder may include its own layer and every layer below it.
LAYERS = [
    {"common", "protocol"},
    {"cipher"},
    {"uikit"},
    {"client/platform"},
    {"client/session", "client/udp", "client/transfer", "client/media", "client/chat",
     "client/rooms", "client/friends", "client/guide"},
    {"client/shell", "client"},
]
# Folders that sit apart from the client's layers.
APART = {
    "common": {"common"},
    "protocol": {"common", "protocol"},
    "cipher": {"cipher"},
    "server": {"common", "protocol", "server"},
    "uikit": {"common", "uikit"},
    "converter": {"common", "uikit", "converter"},
}
# Within the subsystems: the shared chat parts serve rooms and friends, never the reverse.
FORBIDDEN = {
    "client/chat": {"client/rooms", "client/friends"},
}
CHECKED_ROOTS = ["common", "protocol", "cipher", "uikit", "client", "server", "converter"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    """The folder a tree path belongs to, as the rules name it."""
    parts = path.split("/")
    if parts[0] == "client" and len(parts) > 2:
        return "client/" + parts[1]
    if parts[0] == "client":
        return "client"
    return parts[0]


def layer_index(folder):
    for i, layer in enumerate(LAYERS):
        if folder in layer:
            return i
    return None


def allowed(src, dst):
    if dst in FORBIDDEN.get(src, set()):
        return False
    if src in APART:
        return dst in APART[src]
    if dst in ("common", "protocol"):
        return True
    if dst == "server":
        return False
    si, di = layer_index(src), layer_index(dst)
    if si is None or di is None:
        return True  # tests/ and tools/ may use everything
    return di <= si


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    broken = []
    for top in CHECKED_ROOTS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".h", ".hpp", ".cpp", ".c")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                src = folder_of(rel)
                with open(full, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue
                        target = m.group(1)
                        if not os.path.exists(os.path.join(root, target)):
                            continue  # a generated or system header
                        dst = folder_of(target)
                        if src != dst and not allowed(src, dst):
                            broken.append(f"{rel}:{lineno}: {src} may not include {target}")
    for b in broken:
        print(b)
    if broken:
        print(f"{len(broken)} include(s) break the layers")
        return 1
    print("layers: every include follows the rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
