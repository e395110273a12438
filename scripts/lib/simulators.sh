# Shell functions shared by scripts/demo and scripts/playground: the builds
# the local update server serves, and starting the simulators that print
# where they can be reached. Source it; $bin names the build tree.

# sim_wait_line FILE PREFIX: waits (5 s at most) for a line starting with
# PREFIX in FILE and prints the rest of the first such line.
sim_wait_line() {
  timeout 5 bash -c 'until grep -q "^$2" "$1" 2>/dev/null; do sleep 0.05; done' _ "$1" "$2" || true
  sed -n "s/^$2//p" "$1" | head -n 1
}

# sim_make_builds ROOT WORK: the server's tree under ROOT. Device 40F5849A
# with builds 1200, 1250 and 1300 and a feature token; the LPC board
# 5A17C0DE and its recovery build 1400 (firmware WORK/recovery-image.bin,
# stored scrambled with the chip's fingerprint); the i.MX board 5A17F00D
# with build 1500 and the live loader (store entry DEADDEAD) its ROM is
# given; the recovery table from fingerprint to device and build.
sim_make_builds() {
  local root=$1 work=$2 serial=40F5849A
  mkdir -p "$root/$serial"
  "$bin/sim/bird-writer" -o "$root/$serial/1200.bird" --build 1200 --version 2.10.1 --serial $serial --model TS-Switch2
  "$bin/sim/bird-writer" -o "$root/$serial/1300.bird" --build 1300 --version 2.12.0 --serial $serial --model TS-Switch2
  "$bin/sim/bird-writer" -o "$root/$serial/1250.bird" --build 1250 --version 2.11.3 --serial $serial --model TS-Switch2
  printf 'eyJhbGciOiJub25lIn0.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl\n' > "$root/$serial/jwt"

  local board=5A17C0DE fingerprint="0C01A00B 5E4C2311 4B9F1C02 F5000003"
  mkdir -p "$root/$board"
  head -c 65536 /dev/urandom > "$work/recovery-image.bin"
  "$bin/sim/bird-writer" -o "$root/$board/1400.bird" --build 1400 --version 2.13.0 \
    --serial $board --model TS-Hub --firmware "0:$work/recovery-image.bin" \
    --scramble "$(echo $fingerprint | sed 's/\([0-9A-F]\{8\}\)/0x\1/g; s/ /,/g')"
  echo "$fingerprint $board 1400" > "$root/recovery.txt"

  # The i.MX ROM starts only an image vector table (first byte 0xD1), here
  # at the entry 0x20000400.
  local imx_board=5A17F00D imx_fingerprint="0C1A2B3D 4E5F6071 8293A4B5 C6D7E8F9"
  mkdir -p "$root/DEADDEAD" "$root/$imx_board"
  { head -c 1024 /dev/urandom; printf '\321'; head -c 3071 /dev/urandom; } > "$work/live-loader.bin"
  "$bin/sim/bird-writer" -o "$root/DEADDEAD/10.bird" --build 10 --version 1.0.0 \
    --serial DEADDEAD --model TS-Switch2 --loader "0x20000000:$work/live-loader.bin" \
    --loader-entry 0x20000400
  "$bin/sim/bird-writer" -o "$root/$imx_board/1500.bird" --build 1500 --version 2.14.0 \
    --serial $imx_board --model TS-Switch2 --firmware-size 32768
  echo "$imx_fingerprint $imx_board 1500" >> "$root/recovery.txt"
}

# The i.MX board's chip words, as bootrom-sim --chip-id takes them.
sim_imx_chip_id="0C1A2B3D,4E5F6071,8293A4B5,C6D7E8F9"

# sim_start_server ROOT LOG: the local update server on a free loopback
# port; sets server_pid and url.
sim_start_server() {
  "$bin/sim/update-server" --root "$1" --port 0 > "$2" 2>&1 &
  server_pid=$!
  url=$(sim_wait_line "$2" "Listening on ")
  [ -n "$url" ] || { echo "the local update server did not start" >&2; cat "$2" >&2; return 1; }
}

# sim_start_lpc_rom FLASH LOG: the LPC boot ROM on a pseudo-terminal, its
# flash written to FLASH when it stops; sets rom_pid and port.
sim_start_lpc_rom() {
  "$bin/sim/bootrom-sim" lpc --pty --flash-out "$1" > "$2" 2>&1 &
  rom_pid=$!
  port=$(sim_wait_line "$2" "pty ")
  [ -n "$port" ] || { echo "the simulated boot ROM did not start" >&2; cat "$2" >&2; return 1; }
}

# sim_stop PID...: stops the simulators started here and waits for them.
sim_stop() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
}
