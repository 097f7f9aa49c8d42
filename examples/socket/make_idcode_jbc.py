#!/usr/bin/env python3
"""Writes idcode.jbc: a format-2 STAPL byte-code file whose VERIFY action reads the IDCODE of
the one device on the chain, prints it, and exits with code 6 (IDCODE error) unless it is
VDN2's (0x04C210DD under the mask 0x0FFFFFFF)."""
import struct


def push(v):
    return bytes([0x40]) + struct.pack('>I', v & 0xFFFFFFFF)


code = b''.join([
    push(10), push(0x006), b'\x17',            # IRSCAN 10 bits: IDCODE
    push(32), push(0), b'\x16',                # DRSCAN 32 bits, capture on the stack
    b'\x01', b'\x13', b'\x14',                 # print a copy
    push(0x0FFFFFFF), b'\x0b',                 # AND with the mask
    push(0x04C210DD), b'\x26',                 # EQ: 1 when it is VDN2's
    push(1), b'\x02', b'\x04',                 # 1 - match
    push(6), b'\x05',                          # exit code 0 or 6
    b'\x25',                                   # EXIT
])

strings = b''
offsets = {}


def string(text):
    global strings
    if text not in offsets:
        offsets[text] = len(strings)
        strings += text.encode() + b'\0'
    return offsets[text]


# Procedure 0 only starts a chain: a dummy returns at once.
procedures = [(string('(none)'), 0, b'\x11'), (string('MAIN'), 0, code)]
actions = [(string('VERIFY'), 1)]

out = bytearray(68)
strings_at = len(out)
out += strings
actions_at = len(out)
for name, first in actions:
    out += struct.pack('>III', name, 0, first)
procedures_at = len(out)
offset = 0
for name, attribute, body in procedures:
    out += struct.pack('>II', name, 0) + bytes([attribute]) + struct.pack('>I', offset)
    offset += len(body)
notes_at = len(out)
symbols_at = len(out)
code_at = len(out)
for _, _, body in procedures:
    out += body
code_end = len(out)
for at, value in [(0, 0x4A414D01), (4, actions_at), (8, procedures_at), (12, strings_at),
                  (16, notes_at), (24, symbols_at), (28, symbols_at), (32, code_at),
                  (36, code_end), (48, len(actions)), (52, len(procedures)), (60, 0), (64, 0)]:
    struct.pack_into('>I', out, at, value)
open('idcode.jbc', 'wb').write(out)
