#!/usr/bin/env bash
# Rebuilds the seed inputs of the framing fuzzers from readable byte lists.
# Inputs named regression-* are kept: they once found a fault.
set -euo pipefail
cd "$(dirname "$0")/corpus"
seed() { printf "$2" > "$1"; }

d=fuzz_cobs_decode
seed $d/seed-one-zero.bin '\x01\x01'
seed $d/seed-11-22-00-33.bin '\x03\x11\x22\x02\x33'
seed $d/seed-trailing-zeros.bin '\x02\x11\x01\x01\x01'
seed $d/seed-empty-packet-frame.bin '\x02\x02\x02\x91'
seed $d/seed-get-request-frame.bin '\x07\x04\x03\x03\x40\x20\xcb'
seed $d/seed-code-past-end.bin '\x05\x11\x22'
seed $d/seed-zero-inside-run.bin '\x03\x11\x00'
{ printf '\xff'; for i in $(seq 1 254); do printf "\\x$(printf %02x $i)"; done; printf '\x02\xff'; } > $d/seed-full-block.bin

s=fuzz_cobs_stream
seed $s/seed-two-frames.bin '\x02\x02\x02\x91\x00\x07\x04\x03\x03\x40\x20\xcb\x00'
seed $s/seed-double-delimiter.bin '\x00\x00\x02\x02\x02\x91\x00\x00'
seed $s/seed-bad-crc-then-good.bin '\x07\x04\x03\x03\x40\x20\x8b\x00\x02\x02\x02\x91\x00'
seed $s/seed-truncated.bin '\x07\x04\x03\x00\x02\x02\x02\x91\x00'
seed $s/seed-address-zero.bin '\x01\x01\x01\x01\x00'
{ for i in $(seq 1 40); do printf '\x11'; done; printf '\x00\x02\x02\x02\x91\x00'; } > $s/seed-overlong-noise.bin
