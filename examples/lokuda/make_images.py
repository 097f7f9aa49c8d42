# Flash images of the LOKUDA example: blocks of pseudo-random bytes, an option block, and at the
# start of CFM0 the option-block backup (backup word bytes at the odd offsets, each one's
# complement before it).
import json, sys
db = json.load(open(sys.argv[1]))
def image(name, seed):
    dev = next(d for d in db["devices"] if d["name"] == name)
    blocks = dev["pcf"][1]["internal_flash"]["blocks"]
    num = lambda v: int(v, 0) if isinstance(v, str) else v
    spans = {int(k): (num(b["start"]), num(b["size"]) // 8) for k, b in blocks.items()}
    end = max(s + n for k, (s, n) in spans.items() if k != 8)
    img = bytearray(b"\xff" * end)
    x = seed
    for k in (6, 1, 2, 3, 4, 5):
        s, n = spans[k]
        for i in range(n):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            img[s + i] = (x >> 16) & 0xFF
    word = 0x0102
    s = spans[5][0]
    for k in range(8):
        b = (word >> (8 * k)) & 0xFF
        img[s + 2 * k + 1] = b
        img[s + 2 * k] = (~b) & 0xFF
    return bytes(img)
for name, seed in (("LKD16", 16), ("LKD02", 2)):
    open(name.lower() + ".bin", "wb").write(image(name, seed))
