# Demo key data of LKD02 for key.chain (not a real key): the backup address (the word address
# of CFM0 as the address register takes it, most significant bit first), 16 backup bytes and 128
# option-block bytes from random.Random(26). Then:
#   pgmfile make --device LKD02 --kind flash --section pb_ekp_address:0:addr.bin:24 \
#       --section pb_ekp_backup:0:backup.bin --section pb_ekp_icb:0:icb.bin -o lkd02_key.tpf
import json, random, sys
db = json.load(open(sys.argv[1]))
dev = next(d for d in db["devices"] if d["name"] == "LKD02")
word = int(dev["pcf"][1]["internal_flash"]["blocks"]["5"]["start"], 0) // 4
addr = bytearray(3)
for i in range(23):
    if (word >> i) & 1:
        addr[(22 - i) // 8] |= 1 << ((22 - i) % 8)
r = random.Random(26)
open("addr.bin", "wb").write(bytes(addr))
open("backup.bin", "wb").write(bytes(r.randrange(256) for _ in range(16)))
open("icb.bin", "wb").write(bytes(r.randrange(256) for _ in range(128)))
