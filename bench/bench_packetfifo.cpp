// Packet FIFO hand-over between threads, selective waits behind stream
// traffic, and the cost of framing a packet for a serial line.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "aStream_CobsEncoding.h"
#include "packetfifo.h"

namespace {

// The first three benchmarks pass these two packets through packet FIFOs: stream packets are the
// traffic to be skipped, and the reply is what isReply picks out. The last one needs no FIFO or
// thread; it writes a framed packet into the memory buffer gLine and reads it back through the
// same stream. Packets handed to a FIFO are put again and destroyed later by the caller, so each
// benchmark frees its own packets as well as those it receives.
const uint8_t kStreamData[] = {0x03, 0x05, 0x40, 0x00, 0x00, 0x00, 0x2A};  // stream value
const uint8_t kReplyData[] = {0x03, 0x03, 0x20, 0x01};                     // the awaited reply

// Testing the size first keeps data[1] within the packet and already rejects the 7-byte stream
// packet. The counter behind calls goes up on rejected packets too, which gives the filter_calls
// figure.
bool isReply(const aPacket* p, void* calls) {
    ++*static_cast<uint64_t*>(calls);
    return p->dataSize == 4 && p->data[1] == 0x03;
}

// One packet to an echoing thread and back: put, await there, put, await here.
void BM_FifoRoundTrip(benchmark::State& state) {
    uint64_t toEcho = aPacketFifo_Create();
    uint64_t fromEcho = aPacketFifo_Create();
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop) {
            // The 100 ms limit lets the thread look at stop again when no packet comes; without it
            // the join below could wait forever.
            aPacket* p = aPacketFifo_Await(toEcho, 100);
            if (!p) continue;
            aPacketFifo_Put(fromEcho, p);
            aPacket_Destroy(&p);
        }
    });
    aPacket* request = aPacket_CreateWithData(4, sizeof kReplyData, kReplyData);
    for (auto _ : state) {
        aPacketFifo_Put(toEcho, request);
        aPacket* back = aPacketFifo_Await(fromEcho, 1000);
        if (!back) {
            state.SkipWithError("echo lost");
            break;
        }
        aPacket_Destroy(&back);
    }
    // Stop, then join, then destroy: the thread uses both FIFOs until it has ended.
    stop = true;
    echo.join();
    aPacket_Destroy(&request);
    aPacketFifo_Destroy(&toEcho);
    aPacketFifo_Destroy(&fromEcho);
}
BENCHMARK(BM_FifoRoundTrip)->UseRealTime();

// A reply found behind `queued` stream packets that stay in the FIFO.
void BM_AwaitFirstBehindStreamPackets(benchmark::State& state) {
    uint64_t fifo = aPacketFifo_Create();
    aPacket* stream = aPacket_CreateWithData(4, sizeof kStreamData, kStreamData);
    aPacket* reply = aPacket_CreateWithData(4, sizeof kReplyData, kReplyData);
    // Queued once, since only the reply is taken out in each iteration and the depth stays the
    // same. With 500 queued, a scan from the oldest packet calls the filter 501 times per reply.
    for (int64_t i = 0; i < state.range(0); ++i) aPacketFifo_Put(fifo, stream);
    uint64_t calls = 0;
    for (auto _ : state) {
        aPacketFifo_Put(fifo, reply);
        aPacket* got = aPacketFifo_AwaitFirst(fifo, isReply, &calls, 1000);
        if (!got) {
            state.SkipWithError("reply not found");
            break;
        }
        aPacket_Destroy(&got);
    }
    state.counters["filter_calls"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
    aPacket_Destroy(&stream);
    aPacket_Destroy(&reply);
    aPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_AwaitFirstBehindStreamPackets)->Arg(0)->Arg(500);

// The waiter blocks first; another thread then queues `queued` stream
// packets one by one (each wakes the waiter) and finally the reply.
void BM_AwaitFirstWhileStreamPacketsArrive(benchmark::State& state) {
    uint64_t fifo = aPacketFifo_Create();
    aPacket* stream = aPacket_CreateWithData(4, sizeof kStreamData, kStreamData);
    aPacket* reply = aPacket_CreateWithData(4, sizeof kReplyData, kReplyData);
    uint64_t calls = 0;
    for (auto _ : state) {
        std::thread producer([&] {
            for (int64_t i = 0; i < state.range(0); ++i) aPacketFifo_Put(fifo, stream);
            aPacketFifo_Put(fifo, reply);
        });
        aPacket* got = aPacketFifo_AwaitFirst(fifo, isReply, &calls, 5000);
        // Join before the check, because leaving the loop with a joinable thread would call
        // std::terminate.
        producer.join();
        if (!got) {
            state.SkipWithError("reply not found");
            break;
        }
        aPacket_Destroy(&got);
        state.PauseTiming();
        // Clears the stream packets left behind, untimed; otherwise the next iteration would start
        // with 500 already queued, the one after with 1000.
        aPacketFifo_DrainPackets(
            fifo, [](const aPacket*, void*) { return true; }, nullptr);
        state.ResumeTiming();
    }
    state.counters["filter_calls"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
    aPacket_Destroy(&stream);
    aPacket_Destroy(&reply);
    aPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_AwaitFirstWhileStreamPacketsArrive)->Arg(500)->UseRealTime();

// Framing: one 28-byte packet written (CRC, COBS, delimiter) and read back.
uint8_t gLine[64];
// gLineLength is where the next byte is written and gLineAt where the next is read; the line is
// empty when they are equal.
size_t gLineLength = 0;
size_t gLineAt = 0;
aErr sLineGet(uint8_t* byte, void*) {
    if (gLineAt >= gLineLength) return aErrNotReady;
    *byte = gLine[gLineAt++];
    return aErrNone;
}
aErr sLineWrite(const uint8_t* data, size_t length, void*) {
    for (size_t i = 0; i < length && gLineLength < sizeof gLine; ++i)
        gLine[gLineLength++] = data[i];
    return aErrNone;
}
aErr sLinePut(uint8_t byte, void* ref) {
    return sLineWrite(&byte, 1, ref);
}

void BM_FramePacketRoundTrip(benchmark::State& state) {
    aStream* framed = nullptr;
    if (aStream_CreateCobsEncoding(sLineGet, sLinePut, sLineWrite, nullptr, nullptr, &framed) !=
        aErrNone) {
        state.SkipWithError("no framing stream");
        return;
    }
    // Two header bytes, the second being the data length 28, then 28 data bytes. The cast keeps
    // the low eight bits: at i = 7, 259 becomes 3.
    uint8_t packet[30] = {0x06, 28};
    for (int i = 2; i < 30; ++i) packet[i] = static_cast<uint8_t>(i * 37);
    uint8_t out[30];
    for (auto _ : state) {
        // Rewinds both positions, so frames do not pile up until the 64-byte buffer is full.
        gLineLength = gLineAt = 0;
        aStream_Write(framed, packet, sizeof packet);
        while (aStream_Read(framed, out, sizeof out) == aErrNotReady) {
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 30);
    aStream_Destroy(&framed);
}
BENCHMARK(BM_FramePacketRoundTrip);

}  // namespace

BENCHMARK_MAIN();
