#!/usr/bin/env python3
"""Independent reference for the Keshrin golden vectors.

Plain Python, written from FIPS-197 and the mode descriptions (byte-oriented state, no tables
shared with the C++ code). Run once to produce the golden values in pgm_aes_test.cpp:
    python3 tests/aes/reference.py
"""


def xtime(a):
    a <<= 1
    return (a ^ 0x11B) if a & 0x100 else a


def gmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = xtime(a)
        b >>= 1
    return r


def make_sbox():
    inv = [0] * 256
    for x in range(1, 256):
        for y in range(1, 256):
            if gmul(x, y) == 1:
                inv[x] = y
                break
    sbox = []
    for x in range(256):
        b = inv[x]
        r = 0x63
        for _ in range(5):
            r ^= b
            b = ((b << 1) | (b >> 7)) & 0xFF
        sbox.append(r)
    return sbox


SBOX = make_sbox()
INV_SBOX = [0] * 256
for _i, _s in enumerate(SBOX):
    INV_SBOX[_s] = _i


def expand_key(key):
    nk = len(key) // 4
    nr = nk + 6
    w = [list(key[4 * i:4 * i + 4]) for i in range(nk)]
    rcon = 1
    for i in range(nk, 4 * (nr + 1)):
        t = list(w[i - 1])
        if i % nk == 0:
            t = t[1:] + t[:1]
            t = [SBOX[b] for b in t]
            t[0] ^= rcon
            rcon = xtime(rcon) & 0xFF
        elif nk > 6 and i % nk == 4:
            t = [SBOX[b] for b in t]
        w.append([a ^ b for a, b in zip(w[i - nk], t)])
    return w, nr


def add_round_key(s, w, r):
    for c in range(4):
        for row in range(4):
            s[row][c] ^= w[4 * r + c][row]


def to_state(block):
    return [[block[row + 4 * c] for c in range(4)] for row in range(4)]


def from_state(s):
    return bytes(s[row][c] for c in range(4) for row in range(4))


def aes_encrypt(key, block):
    w, nr = expand_key(key)
    s = to_state(block)
    add_round_key(s, w, 0)
    for r in range(1, nr + 1):
        s = [[SBOX[b] for b in row] for row in s]
        s = [s[row][row:] + s[row][:row] for row in range(4)]
        if r != nr:
            for c in range(4):
                col = [s[row][c] for row in range(4)]
                for row in range(4):
                    s[row][c] = (gmul(col[row], 2) ^ gmul(col[(row + 1) % 4], 3)
                                 ^ col[(row + 2) % 4] ^ col[(row + 3) % 4])
        add_round_key(s, w, r)
    return from_state(s)


def aes_decrypt(key, block):
    w, nr = expand_key(key)
    s = to_state(block)
    add_round_key(s, w, nr)
    for r in range(nr - 1, -1, -1):
        s = [s[row][-row:] + s[row][:-row] if row else s[row] for row in range(4)]
        s = [[INV_SBOX[b] for b in row] for row in s]
        add_round_key(s, w, r)
        if r != 0:
            for c in range(4):
                col = [s[row][c] for row in range(4)]
                for row in range(4):
                    s[row][c] = (gmul(col[row], 14) ^ gmul(col[(row + 1) % 4], 11)
                                 ^ gmul(col[(row + 2) % 4], 13) ^ gmul(col[(row + 3) % 4], 9))
    return from_state(s)


# --- the scheme's own parts -----------------------------------------------------------------

TAPS = [63, 61, 40, 35, 24, 7]
CTR_STEPS = 16
W_STEPS = [67, 71, 73, 79]
V_STEPS = [83, 89]


def bitrev64(v):
    return int(format(v, "064b")[::-1], 2)


class Lfsr:
    """Register as an integer, bit b = register bit b."""

    def __init__(self, seed_value=None):
        # Seeding reverses the seed value's bits; None means the register starts at 1.
        self.state = 1 if seed_value is None else bitrev64(seed_value)
        self.taps = sum(1 << t for t in TAPS)

    def step(self, n):
        for _ in range(n):
            top = (self.state >> 63) & 1
            if top:
                self.state ^= self.taps
            self.state = ((self.state << 1) & ((1 << 64) - 1)) | top

    def value(self):
        return bitrev64(self.state)


def le64(b):
    return int.from_bytes(b[:8], "little")


def pad(data, n_bits):
    n_blocks = (n_bits + 127) // 128
    work = bytearray(b"\xff" * (16 * n_blocks))
    whole = n_bits // 8
    work[:whole] = data[:whole]
    rest = n_bits % 8
    if rest:
        low = (1 << rest) - 1
        work[whole] = (data[whole] & low) | (~low & 0xFF)
    return bytes(work), n_blocks


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def ctr128(data, n_bits, key, iv, direct):
    k = key[:16] if direct else aes_encrypt(key[:16], key[16:32])
    work, n_blocks = pad(data, n_bits)
    c = le64(iv)
    out = b""
    for j in range(n_blocks):
        blk = (c.to_bytes(8, "little")) * 2
        out += xor(work[16 * j:16 * j + 16], aes_encrypt(k, blk))
        c = (c + 1) % (1 << 64)
    return out, 128 * n_blocks


def ctr256(data, n_bits, key, iv, flags):
    k1, k2 = key[:32], key[32:64]
    w = aes_encrypt(k1, k2[:16]) + aes_encrypt(k1, k2[16:])
    work, n_blocks = pad(data, n_bits)
    gen = Lfsr(le64(iv))
    out = b""
    for j in range(n_blocks):
        g = gen.value().to_bytes(8, "little")
        lo = g if flags & 1 else iv[:8]
        hi = g if flags & 2 else iv[:8]
        out += xor(work[16 * j:16 * j + 16], aes_encrypt(w, lo + hi))
        gen.step(CTR_STEPS)
    return out, 128 * n_blocks


def s1_of(info):
    if info[7] < 0xC0:
        return le64(info)
    bits = int.from_bytes(info, "little")
    return sum(((bits >> (2 * m + 1)) & 1) << m for m in range(64))


def s2_of(info):
    f = info[8] | (info[9] << 8)
    k = sum(((f >> (15 - j)) & 1) << j for j in range(15))
    s = sum(((k >> (l % 15)) & 1) << l for l in range(60))
    return s | ((f & 0xF) << 60)


def key_from_schedule_end(kd):
    """Brute-force-free check helper: the key whose AES-256 schedule ends with kd."""
    # Undo the expansion word by word (independent of the C++ loop: works on byte lists).
    w = [None] * 60
    for i in range(8):
        w[52 + i] = list(kd[4 * i:4 * i + 4])
    rcons = [0, 1, 2, 4, 8, 16, 32, 64]
    for i in range(59, 7, -1):
        t = list(w[i - 1])
        if i % 8 == 0:
            t = [SBOX[b] for b in t[1:] + t[:1]]
            t[0] ^= rcons[i // 8]
        elif i % 8 == 4:
            t = [SBOX[b] for b in t]
        w[i - 8] = [a ^ b for a, b in zip(w[i], t)]
    return bytes(sum(w[:8], []))


def cbc_mode(data, n_bits, key, info, verbose=False):
    gen = Lfsr(s2_of(info))
    w = b""
    for n in W_STEPS:
        gen.step(n)
        w += gen.value().to_bytes(8, "little")
    w = w[::-1]
    m2 = key_from_schedule_end(key[:32][::-1])
    m1 = aes_decrypt(m2, w[:16]) + aes_decrypt(m2, w[16:])
    m3 = key_from_schedule_end(m1)
    gen = Lfsr(s1_of(info))
    v = b""
    for n in V_STEPS:
        gen.step(n)
        v += gen.value().to_bytes(8, "little")
    b = aes_decrypt(m3, v)
    if verbose:
        print("  W", w.hex(), "V", v.hex())
        print("  M1", m1.hex(), "M2", m2.hex())
        print("  M3", m3.hex(), "B", b.hex())
    work, n_blocks = pad(data, n_bits)
    c = b
    out = b""
    for j in range(n_blocks):
        x = xor(work[16 * j:16 * j + 16], c)[::-1]
        c = aes_encrypt(m3, x)[::-1]
        out += c
    return out + c, 128 * n_blocks


def hexs(b):
    return b.hex()


if __name__ == "__main__":
    # Self-check against FIPS-197 Appendix C before printing anything.
    pt = bytes(range(0, 256, 0x11))
    assert aes_encrypt(bytes(range(16)), pt).hex() == "69c4e0d86a7b0430d8cdb78070b4c55a"
    assert aes_encrypt(bytes(range(32)), pt).hex() == "8ea2b7ca516745bfeafc49904b496089"
    assert aes_decrypt(bytes(range(32)), bytes.fromhex("8ea2b7ca516745bfeafc49904b496089")) == pt
    k256 = bytes(range(32))
    w, _ = expand_key(k256)
    assert key_from_schedule_end(bytes(sum(w[52:60], []))) == k256

    g = Lfsr()
    g.step(1)
    print("lfsr null seed, 1 step:", hex(g.state))
    g = Lfsr(0x0123456789ABCDEF)
    print("lfsr seed value 0x0123456789ABCDEF, 0 steps:", hex(g.value()))
    for n in (1, 16, 64, 1000):
        g = Lfsr(0x0123456789ABCDEF)
        g.step(n)
        print(f"  after {n} steps: value {g.value():#018x} register {g.state:#018x}")

    info = bytes.fromhex("00112233445566778899aabbccddeeff")
    info_c0 = bytes.fromhex("00112233445566c0a5a5aabbccddeeff")
    info_bf = bytes.fromhex("00112233445566bfa5a5aabbccddeeff")
    print("S1 plain:", hex(s1_of(info)), "S1 0xbf:", hex(s1_of(info_bf)), "S1 marked:", hex(s1_of(info_c0)))
    print("S2:", hex(s2_of(info)), "S2 marked:", hex(s2_of(info_c0)))

    key64 = bytes(range(0x40, 0x80))
    iv = bytes.fromhex("f0e1d2c3b4a59687")
    data = bytes((i * 7 + 3) & 0xFF for i in range(40))
    n_bits = 300  # three blocks, last byte partial
    print("input:", hexs(data[:38]))
    for name, flags in (("0x07", 7), ("0x05", 5), ("0x06", 6)):
        out, nb = ctr256(data, n_bits, key64, iv, flags)
        print(f"ctr256 flags {name}: bits {nb} out {hexs(out)}")
    for name, direct in (("0x04", False), ("0x14", True)):
        out, nb = ctr128(data, n_bits, key64[:32], iv, direct)
        print(f"ctr128 flags {name}: bits {nb} out {hexs(out)}")
    for label, inf in (("info", info), ("info_c0", info_c0)):
        out, nb = cbc_mode(data, n_bits, key64[:32], inf, True)
        print(f"cbc {label}: bits {nb} out {hexs(out)}")
    out, nb = cbc_mode(data, 128, key64[:32], info)
    print(f"cbc 128-bit input: bits {nb} out {hexs(out)}")
    work, _ = pad(bytes(range(13)) + b"\xa5", 100)
    print("pad 100 bits of 00..0c a5:", hexs(work))
