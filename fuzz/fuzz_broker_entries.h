#ifndef UPDATER_FUZZ_BROKER_ENTRIES_H
#define UPDATER_FUZZ_BROKER_ENTRIES_H

// Entry point of the packet server fuzzer, shared with the replay test.
#include <cstddef>
#include <cstdint>

// The input as a run of events at the packet server's bookkeeping: client
// frames from four clients (byte 0: client 0-3, byte 1: frame length, then
// the frame) and, with bit 7 of byte 0 set, the module serving the oldest
// request (no frame follows). Every frame is taken from a buffer of exactly
// its size. Aborts when a frame is taken or refused against the frame
// rules, when a forwarded packet differs from its frame, or when a reply
// could reach any client but the one that asked.
int FuzzBrokerFrames(const uint8_t* data, size_t size);

#endif
