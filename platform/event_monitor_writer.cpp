// The writer thread of the change-event database. Batches are
// byte buffers so that passing a row on costs a few copies and no allocation;
// they are recycled through fixed pools.
#include "platform/event_monitor_writer.h"

#include <cstring>
#include <new>
#include <system_error>

#include "common/rules/change_row.h"
#include "platform/event_monitor_batch.h"

namespace snaphost {

namespace {

// A batch is handed over once its size reaches this many bytes. The row that crosses the limit is
// still appended whole, so a batch can end a little past it; the extra 4096 bytes reserved in the
// constructor leave room for that overshoot.
constexpr size_t kBatchBytes = 256 * 1024;
// One batch filled by the caller, the rest queued or being applied.
constexpr size_t kBatchCount = 4;

// An insert into either table; a rename of a row known to be stored, or of one
// the writer must look up.
enum : char { kInsertOp = 'I', kInsertLaterOp = 'J', kRenameOp = 'R', kRenameLookupOp = 'L' };

// Follows a rename's op byte and is followed by oldPathLength bytes of path. It is copied in and
// out with memcpy because its place in the batch has no alignment.
struct RenameHeader {
    int64_t inode;
    uint64_t oldPathLength;
};

}  // namespace

// All kBatchCount batches are made here and owned by m_pool, and none is allocated later. The
// first is filled by the caller and the rest start on the free list, so a slow writer makes
// HandOver wait rather than grow memory.
EventWriter::EventWriter(EventStore& store) : m_store(store) {
    for (size_t i = 0; i < kBatchCount; ++i) {
        m_pool.push_back(std::make_unique<Batch>());
        m_pool.back()->reserve(kBatchBytes + 4096);
        if (i == 0)
            m_current = m_pool.back().get();
        else
            m_free.push_back(m_pool.back().get());
    }
}

EventWriter::~EventWriter() { Abandon(); }

// The returned pointer is valid only until the next resize of the current batch, so callers write
// through it at once.
char* EventWriter::Grow(size_t bytes) {
    const size_t old = m_current->size();
    m_current->resize(old + bytes);
    return m_current->data() + old;
}

// Each record is the op byte then the row as rules::PutChangeRow lays it out. Below kBatchBytes
// the call only appends; the batch that reaches the limit is handed over.
bool EventWriter::AddInsert(const _ChangeEventItem& row, EventStore::Table table,
                            std::string& error) {
    if (m_finished) {
        error = "The event writer has stopped";
        return false;
    }
    const rules::ChangeRowHeader header = rules::HeaderOf(row);
    char* out = Grow(1 + rules::ChangeRowBytes(header));
    *out++ = table == EventStore::kLater ? kInsertLaterOp : kInsertOp;
    rules::PutChangeRow(header, rules::TextsOf(row), out);
    return m_current->size() < kBatchBytes || HandOver(error);
}

bool EventWriter::AddRename(int64_t inode, const std::string& oldPath, bool stored,
                            std::string& error) {
    if (m_finished) {
        error = "The event writer has stopped";
        return false;
    }
    RenameHeader header;
    header.inode = inode;
    header.oldPathLength = oldPath.size();
    char* out = Grow(1 + sizeof header + oldPath.size());
    *out++ = stored ? kRenameOp : kRenameLookupOp;
    memcpy(out, &header, sizeof header);
    memcpy(out + sizeof header, oldPath.data(), oldPath.size());
    return m_current->size() < kBatchBytes || HandOver(error);
}

// The thread is started on the first full batch only. If it cannot be created, every batch from
// then on is applied here on the caller's thread. An inline failure is recorded in m_error and
// m_failed just as the thread records it, so Failed and Finish report it the same way.
bool EventWriter::HandOver(std::string& error) {
    if (!m_started && !m_inline) {
        try {
            m_thread = std::thread(&EventWriter::Run, this);
            m_started = true;
        } catch (const std::system_error&) {
            m_inline = true;
        }
    }
    if (m_inline) {
        const bool applied = Apply(*m_current, error);
        m_current->clear();
        if (!applied) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_error = error;
            m_failed.store(true, std::memory_order_release);
        }
        return applied;
    }
    // Queues the full batch and blocks until the writer returns one, since the caller needs an
    // empty batch to go on. A failure of an earlier batch surfaces here, one hand-over late.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_full.push_back(m_current);
    m_current = nullptr;
    AwaitBatch(lock, m_wake, [this] { return !m_free.empty(); });
    m_current = m_free.back();
    m_free.pop_back();
    if (m_failed.load(std::memory_order_relaxed)) {
        error = m_error;
        return false;
    }
    return true;
}

// Runs of inserts go to the store in groups, which costs it far less per row
// than one statement each. A rename goes to a table of its own, so the group
// waiting to be stored goes on filling; only a rename whose row must be looked
// up first stores the inserts before it.
bool EventWriter::Apply(const Batch& batch, std::string& error) {
    // These fields point into the batch's bytes, so the group must be stored before the batch is
    // cleared or reused.
    EventFields group[EventStore::kGroupRows];
    size_t grouped = 0;
    EventStore::Table groupTable = EventStore::kEvents;
    // InsertGroup stores fewer rows than asked when an inode is already there, and that counts as
    // a failure naming the group's inode range. The group is emptied whether or not the call
    // succeeds.
    auto storeGroup = [&]() {
        size_t stored = 0;
        const bool ok = m_store.InsertGroup(group, grouped, groupTable, stored, error);
        if (ok && stored != grouped) {
            error = "An inode of " + std::to_string(group[0].inode) + " to " +
                    std::to_string(group[grouped - 1].inode) + " reached the event database twice";
        }
        const bool applied = ok && stored == grouped;
        grouped = 0;
        return applied;
    };
    const char* in = batch.data();
    const char* end = in + batch.size();
    while (in < end) {
        const char op = *in++;
        if (op == kInsertOp || op == kInsertLaterOp) {
            const EventStore::Table table =
                op == kInsertLaterOp ? EventStore::kLater : EventStore::kEvents;
            // One group statement writes one table, so a change of table stores the rows gathered
            // so far.
            if (grouped > 0 && table != groupTable && !storeGroup()) return false;
            groupTable = table;
            rules::ChangeRowHeader header;
            rules::ChangeRowTexts texts;
            in = rules::GetChangeRow(in, header, texts);
            EventFields& fields = group[grouped++];
            fields.inode = header.inode;
            fields.changeTime = header.changeTime;
            fields.modifiedTime = header.modifiedTime;
            fields.accessTime = header.accessTime;
            fields.size = header.size;
            fields.isRename = header.isRename;
            fields.extraNumber = header.extraNumber;
            fields.path = texts.path;
            fields.pathLength = header.pathLength;
            fields.changeType = texts.changeType;
            fields.changeTypeLength = header.changeTypeLength;
            fields.oldPath = texts.oldPath;
            fields.oldPathLength = header.oldPathLength;
            if (grouped == EventStore::kGroupRows && !storeGroup()) return false;
        } else {
            RenameHeader header;
            memcpy(&header, in, sizeof header);
            in += sizeof header;
            // The two halves of a rename arrive one after the other, so the row
            // it names is nearly always among the rows not stored yet: changed
            // there, it costs no statement of its own.
            EventFields* pending = nullptr;
            // Searches from the newest pending row back. For example, with pending inodes 10 and
            // 12, a rename of 12 sets group[1]'s oldPath to the path bytes in the batch and its
            // isRename to 1.
            for (size_t i = grouped; i > 0 && pending == nullptr; --i)
                if (group[i - 1].inode == header.inode) pending = &group[i - 1];
            if (pending != nullptr) {
                pending->oldPath = in;
                pending->oldPathLength = header.oldPathLength;
                pending->isRename = 1;
                in += header.oldPathLength;
                continue;
            }
            // The row is not among the pending ones, so it must already be stored in either table;
            // otherwise the batch fails with the inode and the old path.
            if (op == kRenameLookupOp) {
                if (grouped > 0 && !storeGroup()) return false;
                bool found = false;
                if (!m_store.Contains(header.inode, found, error)) return false;
                if (!found) {
                    error = "No stored row with inode " + std::to_string(header.inode) +
                            " for the rename from [" + std::string(in, header.oldPathLength) + "]";
                    return false;
                }
            }
            // A kRenameOp goes straight to the store without a lookup, since its row is known to
            // be stored or to come later in the same load.
            if (!m_store.Rename(header.inode, in, header.oldPathLength, error)) return false;
            in += header.oldPathLength;
        }
    }
    // The rows still pending point into this batch, which the caller clears next, so they are
    // stored now.
    return grouped == 0 || storeGroup();
}

// The loop returns only once m_stop is set and the queue is empty, so Stop(false) lets every
// queued batch be applied first.
void EventWriter::Run() {
    for (;;) {
        Batch* batch = nullptr;
        bool skip = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            AwaitBatch(lock, m_wake, [this] { return !m_full.empty() || m_stop; });
            if (m_full.empty()) return;
            batch = m_full.front();
            m_full.pop_front();
            // After an abandon or a failure, batches are taken but not applied. They still go back
            // to m_free so that a caller waiting in HandOver is released.
            skip = m_abandon || m_failed.load(std::memory_order_relaxed);
        }
        std::string error;
        const bool applied = skip || Apply(*batch, error);
        batch->clear();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Only the first error is kept; later ones are results of it.
            if (!applied && !m_failed.load(std::memory_order_relaxed)) {
                m_error = error;
                m_failed.store(true, std::memory_order_release);
            }
            m_free.push_back(batch);
        }
    }
}

bool EventWriter::Failed(std::string& error) {
    if (!m_failed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    error = m_error;
    return true;
}

void EventWriter::Stop(bool abandon) {
    if (!m_started) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without abandon, the partly filled current batch is queued so its rows are applied
        // before the join. With abandon, it and the queued batches are dropped.
        if (!abandon && m_current != nullptr && !m_current->empty()) {
            m_full.push_back(m_current);
            m_current = nullptr;
        }
        m_stop = true;
        m_abandon = abandon;
    }
    m_wake.notify_one();
    m_thread.join();
    m_started = false;
}

bool EventWriter::Finish(std::string& error) {
    if (m_finished) {
        error = "The event writer has stopped";
        return false;
    }
    // Set first so that any later Add or Finish call fails. If the thread was never started,
    // including when batches were being applied inline, the remaining rows are applied here.
    m_finished = true;
    if (m_started) {
        Stop(false);
    } else if (m_current != nullptr && !m_current->empty()) {
        // Too few rows to have needed the thread: apply them here.
        std::string inlineError;
        const bool applied = Apply(*m_current, inlineError);
        m_current->clear();
        if (!applied) {
            error = inlineError;
            return false;
        }
    }
    if (m_failed.load(std::memory_order_acquire)) {
        error = m_error;
        return false;
    }
    return true;
}

// Called by the destructor, so batches not yet applied are dropped rather than written.
void EventWriter::Abandon() {
    m_finished = true;
    Stop(true);
}

}  // namespace snaphost
