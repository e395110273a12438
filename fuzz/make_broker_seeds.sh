#!/usr/bin/env bash
# Rebuilds the seed inputs of the packet server fuzzer from readable event
# lists. An event is: client byte (0-3), frame length, frame; or 0x80, the
# module serving the oldest request. Inputs named regression-* are kept.
set -euo pipefail
cd "$(dirname "$0")/corpus"
d=fuzz_broker_frames
mkdir -p $d
seed() { printf "$2" > "$d/$1"; }

seed seed-echo-and-served.bin '\x00\x03\x02\x01\x17\x80'
seed seed-two-clients-one-byte-replies.bin '\x00\x03\x02\x01\x17\x01\x03\x02\x01\x17\x80\x80'
seed seed-force-route.bin '\x00\x03\xaf\x01\x00\x01\x04\xaf\x02\x00\x01'
seed seed-length-past-frame.bin '\x00\x04\x02\x05\x17\x42'
seed seed-length-above-28.bin '\x02\x03\x02\x1d\x17'
seed seed-stream-enable-twice.bin '\x00\x09\x02\x07\x5d\x81\x20\x02\x03\x04\x00\x00\x09\x02\x07\x5d\x81\x20\x02\x03\x04\x00'
seed seed-short-frames.bin '\x00\x00\x00\x01\x02\x03\x01\x02'
# A pooled write of three chunks from client 0 with client 1 in between.
chunk() { printf "\\x$1\\x1e\\x02\\x1c\\x03\\x9f\\x20"; for i in $(seq 1 24); do printf '\x41'; done; printf "\\x$2"; }
{ chunk 00 80; printf '\x01\x03\x02\x01\x17'; chunk 00 81; printf '\x00\x0d\x02\x0b\x03\x9f\x20\x41\x41\x41\x41\x41\x41\x41\x02\x80\x80'; } > $d/seed-pooled-write.bin
# A chunk out of sequence: the pool stays until its life runs out.
{ chunk 00 80; chunk 00 83; printf '\x80'; } > $d/seed-pool-sequence-mixup.bin
# A frame of 31 bytes.
{ printf '\x00\x1f\x02\x1d'; for i in $(seq 1 29); do printf '\x17'; done; } > $d/seed-31-bytes.bin
# Found by the fuzzer: a force-route packet whose one data byte reads as the
# next chunk number of the client's pooled write went to the module as its
# last chunk.
{ chunk 00 80; printf '\x00\x03\xaf\x01\x81\x80'; } > $d/regression-force-route-as-last-pooled-chunk.bin
