#!/bin/sh
# Runs the AES benchmark twice: OpenSSL with its hardware paths, then with AES-NI and
# carry-less multiply masked out (OpenSSL reads OPENSSL_ia32cap once, when it initialises, so
# each setting needs its own process). Usage: run_aes_bench.sh BUILD_DIR [benchmark options]
set -e
bin="${1:?build directory}/bin/keshrin_bench"
shift
echo "== OpenSSL with hardware AES =="
env -u OPENSSL_ia32cap "$bin" "$@"
echo "== OpenSSL software path (OPENSSL_ia32cap=~0x200000200000000) =="
OPENSSL_ia32cap="~0x200000200000000" "$bin" "$@"
