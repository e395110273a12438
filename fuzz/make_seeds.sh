#!/usr/bin/env bash
# Rebuilds the seed inputs of fuzz/corpus/ from readable descriptions.
# Usage: fuzz/make_seeds.sh path/to/bird-writer
# Inputs named regression-* are kept: they once found a fault.
set -euo pipefail
writer="${1:?usage: $0 path/to/bird-writer}"
cd "$(dirname "$0")/corpus"
mkdir -p fuzz_base64 fuzz_bird_reply

b=fuzz_birdfile
small=(--firmware-size 512 --loader-size 16)
"$writer" -o $b/seed-standard.bird "${small[@]}" --build 1300 --version 2.12.2 --model USBHub3p --serial 1A2B
"$writer" -o $b/seed-generic.bird "${small[@]}" --generic --loader-entry 0x20000400
"$writer" -o $b/seed-scrambled.bird "${small[@]}" --scramble 1,2,3,4
"$writer" -o $b/seed-count-mismatch.bird "${small[@]}" --declared-blocks 7
"$writer" -o $b/seed-leftover.bird "${small[@]}" --leftover 3
"$writer" -o $b/seed-truncated-body.bird "${small[@]}" --truncate-body 9
"$writer" -o $b/seed-short-blocks.bird --loader 0:random:0 --raw 1:0:00 --raw 2:0:0000 --raw 4:0:3132 --raw 5:0:00
"$writer" -o $b/seed-vector-table.bird --firmware 0:random:64 --serial-offsets 0:0x20
# The same kinds of content as bare inflated bodies, for the scanner alone.
for name in standard generic short-blocks; do
  case $name in
    standard) args=("${small[@]}" --build 7) ;;
    generic) args=("${small[@]}" --generic) ;;
    short-blocks) args=(--loader 0:random:0 --raw 1:0:00 --raw 2:0:0000 --raw 4:0:3132) ;;
  esac
  "$writer" --print-body "${args[@]}" | xxd -r -p > $b/seed-body-$name.bin
done

# Signed files: a key made for the seeds alone, then a signed build, a file
# signed and changed, and the signature block's body on its own.
g=fuzz_signature
mkdir -p $g
key=$(mktemp)
trap 'rm -f "$key"' EXIT
openssl genpkey -algorithm ed25519 -out "$key"
"$writer" -o $g/seed-signed.bird "${small[@]}" --build 1300 --version 2.12.2 --model USBHub3p --serial 1A2B --sign "$key"
"$writer" -o $g/seed-signed-generic.bird "${small[@]}" --generic --sign "$key"
"$writer" -o $g/seed-unsigned.bird "${small[@]}"
"$writer" -o $g/seed-signed-count-mismatch.bird "${small[@]}" --declared-blocks 9 --sign "$key"
"$writer" -o $g/seed-two-signature-blocks.bird "${small[@]}" --raw 6:0:01 --sign "$key"
"$writer" --print-body "${small[@]}" --sign "$key" | xxd -r -p > $g/seed-body-signed.bin
"$writer" --print-body "${small[@]}" --sign "$key" --raw 4:0:3132 | xxd -r -p > $g/seed-body-signed-short-info.bin
# The block body alone: the algorithm byte, a key and a signature.
"$writer" --print-body --no-info --raw 0:0:00000000 --sign "$key" | xxd -r -p | tail -c 101 | head -c 97 > $g/seed-block-body.bin
printf '\x01' > $g/seed-block-algorithm-only.bin
printf '\x02' > $g/seed-block-other-algorithm.bin

k=fuzz_keyvalue
printf 'CREATED_TIME=Mon Dec 14 07:47:04 2026\nLATEST_DOWNLOAD=1300.bird\nUPDATED_TIME=Mon Dec 14 07:47:05 2026\n' > $k/seed-store.txt
printf '  KEY \t=  some value  \r\n#KEY=1\n #KEY=1\na=b=c\na=\n\nx\n=v\nlast=1' > $k/seed-syntax.txt
{ printf 'a=1\nlong='; head -c 3000 /dev/zero | tr '\0' x; printf '\nb=2\n'; } > $k/seed-long-line.txt
{ printf 'm='; head -c 2045 /dev/zero | tr '\0' y; } > $k/seed-exact-last-line.txt
printf 'h=0x1F\nd=2.5\nb=1\nk=\n' > $k/seed-typed.txt

s=fuzz_base64
printf 'b2s=' > $s/seed-one-pad.txt
printf 'YWI=' > $s/seed-two-bytes.txt
printf 'YQ==' > $s/seed-two-pads.txt
printf 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH' > $s/seed-counting.txt
printf 'ab!=' > $s/seed-outside-alphabet.txt
printf 'abcde' > $s/seed-not-multiple-of-4.txt
printf '====' > $s/seed-only-padding.txt
printf 'a=bc' > $s/seed-padding-inside.txt
base64 -w0 "$b/seed-standard.bird" > $s/seed-bird-file.txt

# A reply body after one byte that picks the piece size.
r=fuzz_bird_reply
printf '\003ok\nYWJjZA==\n' > $r/seed-plain.txt
printf '\001ok\r\nYWJj\r\n' > $r/seed-crlf.txt
printf '\002\n\nok\n\nYWI=\n\nmore\n' > $r/seed-empty-lines.txt
printf '\004error: no such build\n' > $r/seed-refused.txt
printf '\005ok\nYQ==YWJj\n' > $r/seed-after-padding.txt
printf '\006ok\nYW Jj\n' > $r/seed-blank-inside.txt
{ printf '\000ok\n'; base64 -w0 "$b/seed-standard.bird"; printf '\n'; } > $r/seed-bird-file.txt
