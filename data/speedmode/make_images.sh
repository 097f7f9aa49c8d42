#!/bin/sh
# Speed-mode images of the LOKUDA devices: SRAM programming files whose configuration data
# carry the loader marker of the programming-block IP ("lokuda_pb"). Run from the build
# folder's tools: make_images.sh PGMFILE
set -e
pgmfile=${1:?usage: make_images.sh PGMFILE}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for dev in LKD16:8192 LKD50:16384; do
    name=${dev%%:*}
    bytes=${dev#*:}
    printf 'TAMSEL-LOADER:lokuda_pb\n' > "$tmp/config.bin"
    truncate -s "$bytes" "$tmp/config.bin"
    lower=$(echo "$name" | tr 'A-Z' 'a-z')
    "$pgmfile" sram --device "$name" --config "$tmp/config.bin" --flag sram_pugabon=1 \
        --flag pb_fid=0x4C4B4431 -o "$here/$lower.tpf"
done
