#pragma once

// Takes the SQLite work of reading the change-event database off the caller's
// thread: EventReader steps through the rows ahead of the caller, into fixed
// pools of byte batches (the writer's kind, event_monitor_batch.h), so that the
// caller only copies the next row out of memory. A large database is read by
// two threads at once, each on a connection of its own: the rows are cut into
// chunks of consecutive inodes, and the two threads take the chunks in turn, so
// that the caller finds them in order. One thread alone was the bottleneck of
// delivery: 2.5M to 2.7M rows/s against 4.1M to 4.3M/s with two, in runs taken
// in turns on a 2-processor virtual machine (a bare scan: 4.3M/s).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Records.h"
#include "platform/event_monitor_batch.h"
#include "platform/event_monitor_store.h"

namespace snaphost {

// Hands out the rows of a store that StartReading readied, rows of them, in
// inode order. The threads start with the first Next; until Stop the store is
// theirs alone.
class EventReader {
public:
    EventReader(EventStore& store, uint64_t rows);
    ~EventReader();

    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // 0: row holds the next row (every field set); 1: no rows left; -1: reading
    // failed, error set. After 1 or -1 the reader has stopped and says the same.
    int Next(_ChangeEventItem& row, std::string& error);

    // Ends the threads; the store is the caller's again.
    void Stop();

private:
    using Batch = RowBatch;
    struct Filled {
        Batch* batch = nullptr;
        bool chunkEnd = false;  // the last batch of its chunk
        bool failed = false;    // reading failed after these rows; error says why
        std::string error;
    };
    // A thread, its connection and its pool. Lane i reads chunks i, i + 2, ...
    struct Lane {
        EventStore* store = nullptr;
        std::vector<std::unique_ptr<Batch>> pool;
        std::deque<Filled> full;
        std::vector<Batch*> free;
        std::thread thread;
        bool started = false;
    };

    bool Begin(std::string& error);
    bool StartLanes();
    void StopLanes();
    void Run(Lane& lane, size_t firstChunk);
    // What a chunk reads: keys of the first run, inodes of the others.
    struct Range {
        int64_t first = 0, last = 0;
        int64_t fromKey = 0, toKey = 0;
    };
    bool ChunkRange(EventStore& store, size_t chunk, Range& range, std::string& error) const;
    int Fill(EventStore& store, Batch& batch, std::string& error);

    EventStore& m_store;
    EventStore m_second;  // the second lane's connection, when it has one
    uint64_t m_rows;
    Lane m_lanes[2];
    size_t m_laneCount = 1;
    int64_t m_keys = 0;  // rows of the first run
    size_t m_chunks = 0;

    std::mutex m_mutex;
    // Either side waits for the other by timed sleeps (AwaitBatch); only the
    // stop is notified.
    std::condition_variable m_wake;
    bool m_stop = false;

    // The caller's side: the chunk being handed out, the batch being read and where.
    bool m_begun = false;
    size_t m_chunk = 0;
    Filled m_current;
    Lane* m_currentLane = nullptr;
    size_t m_position = 0;
    int m_result = 0;  // once 1 or -1: what every later Next returns
    std::string m_error;
    bool m_inline = false;  // no thread could be started: read on the caller's thread
};

}  // namespace snaphost
