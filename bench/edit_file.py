#!/usr/bin/env python3
"""Writes NEW: a copy of OLD with small scattered edits and insertions.

Usage: edit_file.py OLD NEW [EDITS] [INSERTS] [BLOCK]

Prints the literal data a block-matching transfer cannot avoid: every block
of BLOCK bytes of OLD that holds an edit or an insertion point must be sent
whole, plus the inserted bytes themselves.
"""
import random
import sys

old_path, new_path = sys.argv[1], sys.argv[2]
edits = int(sys.argv[3]) if len(sys.argv) > 3 else 200
inserts = int(sys.argv[4]) if len(sys.argv) > 4 else 20
block = int(sys.argv[5]) if len(sys.argv) > 5 else 32768
EDIT_LEN, INSERT_LEN = 16, 256

rng = random.Random(8731)
with open(old_path, "rb") as f:
    old = f.read()
size = len(old)
changes = sorted(
    [(rng.randrange(0, size - EDIT_LEN), "edit") for _ in range(edits)]
    + [(rng.randrange(0, size), "insert") for _ in range(inserts)]
)

spoiled = set()
inserted = 0
with open(new_path, "wb") as out:
    at = 0
    for pos, kind in changes:
        if pos < at:  # overlaps the previous edit: skip it
            continue
        out.write(old[at:pos])
        if kind == "edit":
            out.write(bytes(rng.randrange(256) for _ in range(EDIT_LEN)))
            for b in range(pos // block, (pos + EDIT_LEN - 1) // block + 1):
                spoiled.add(b)
            at = pos + EDIT_LEN
        else:
            out.write(bytes(rng.randrange(256) for _ in range(INSERT_LEN)))
            inserted += INSERT_LEN
            spoiled.add(pos // block)
            at = pos
    out.write(old[at:])

# The last block may be short.
unavoidable = sum(min(block, size - b * block) for b in spoiled) + inserted
print(unavoidable)
