#pragma once

// The SQLite side of the change-event database: two tables of rows and one of
// renames, written through prepared statements inside batched transactions and
// read back together, merged in inode order. Not thread-safe; the owner hands
// it from thread to thread with a proper happens-before (a join or a mutex).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace snaphost {

// One row to store, by reference to bytes that outlive the call.
struct EventFields {
    int64_t inode = 0;
    const char* path = "";
    size_t pathLength = 0;
    const char* changeType = "";
    size_t changeTypeLength = 0;
    const char* oldPath = "";
    size_t oldPathLength = 0;
    uint64_t changeTime = 0;
    uint64_t modifiedTime = 0;
    uint64_t accessTime = 0;
    int64_t size = 0;
    uint32_t isRename = 0;
    uint32_t extraNumber = 0;
};

EventFields FieldsOf(const _ChangeEventItem& row);

class EventStore {
public:
    EventStore() = default;
    ~EventStore();

    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // The table a row goes to: that of the first ascending run of rows, kept
    // in the order they come (each must have a larger inode than the one
    // before), or that of the rows after that run, in any order. An inode
    // must be in one of them at most; reading merges the two.
    enum Table { kEvents = 0, kLater = 1 };

    // Opens the existing, empty file at path and lays out the tables. On failure
    // error holds SQLite's message and the store is closed.
    bool Open(const std::string& path, std::string& error);

    // Stores the row in `table` unless a row with its inode is there (in
    // kLater; kEvents takes it as it comes); stored tells which. The other
    // table is not looked at. A load's first write is an Insert: it begins the
    // load's transaction, in which every other write runs (one that came
    // first would run in a transaction of its own, slowly).
    bool Insert(const EventFields& row, Table table, bool& stored, std::string& error);

    // Rows in one statement: the fixed costs of a statement (its cursor, its
    // seek from the root, its end) are paid once for them all.
    static constexpr size_t kGroupRows = 64;

    // Stores count rows in `table` (any count; full groups take one statement
    // each), none of whose inodes may be there; stored is how many were stored,
    // less than count when some were.
    bool InsertGroup(const EventFields* rows, size_t count, Table table, size_t& stored,
                     std::string& error);

    // Whether a row with that inode is stored, in `table` or in either. A
    // lookup in kEvents is a binary search of a few tens of steps until
    // IndexFirstRun.
    bool Contains(int64_t inode, Table table, bool& found, std::string& error);
    bool Contains(int64_t inode, bool& found, std::string& error);

    // Indexes kEvents by inode, for a load that looks many rows up in it; no
    // more rows may go to kEvents afterwards.
    bool IndexFirstRun(std::string& error);

    // Records oldPath as the old path of the stored row with that inode: it is
    // read back with that path as oldPath and isRename 1. The row must be
    // stored (or be stored later in the same load): a rename without its row
    // fails the reading.
    bool Rename(int64_t inode, const char* oldPath, size_t oldPathLength, std::string& error);

    // Ends the open write transaction, if any.
    bool Commit(std::string& error);

    // Opens the loaded database at path a second time, read-only, for reading
    // part of its rows beside the connection that loaded it.
    bool OpenForReading(const std::string& path, std::string& error);

    // Ends loading (the open transaction) and readies reading.
    bool StartReading(std::string& error);

    // How many rows the first run's table holds, keyed 1 to that count in
    // the order they were stored; the inode of the row with a key.
    bool FirstRunRows(int64_t& rows, std::string& error);
    bool InodeAt(int64_t key, int64_t& inode, std::string& error);

    // Starts (or restarts) reading, in ascending inode order, the rows of the
    // first run with keys from fromKey to toKey and the others with inodes
    // from first to last (all bounds included). The inodes of the first run's
    // rows must lie in that range, in ascending order, or the reading fails:
    // only a damaged file has them otherwise. Ranges read one after the other
    // must take every key once and every inode once: the first starts at
    // INT64_MIN, the last ends at INT64_MAX, and every other starts at the
    // inode of its first key's row.
    bool ReadRange(int64_t first, int64_t last, int64_t fromKey, int64_t toKey, std::string& error);

    // 0: row filled, its texts valid until the next call, a recorded rename
    // joined in; 1: no rows left; -1: failure, error set.
    int NextFields(EventFields& row, std::string& error);

    const std::string& Path() const { return m_path; }

    // Whether a failure since the last Open was the file system running out of
    // space (or quota): the caller then says where space is needed.
    bool DiskFull() const { return m_diskFull.load(std::memory_order_relaxed); }

    void Close();

private:
    bool Connect(const std::string& path, int mode, const char* setup, std::string& error);
    // `site`: the line of the call, for the fault seam (event_monitor_faults.h).
    bool Exec(const char* sql, std::string& error, int site = __builtin_LINE());
    bool Prepare(const char* sql, sqlite3_stmt** statement, std::string& error,
                 int site = __builtin_LINE());
    bool BeginIfNeeded(std::string& error);
    bool CountWrite(std::string& error, uint32_t writes = 1);
    // What each row of a group statement has bound, of the values that
    // rarely change from row to row: they are bound again only when they
    // differ, from copies kept here (a text must stay put until the step).
    struct GroupSlot {
        bool bound = false;
        std::string changeType;
        std::string oldPath;
        uint32_t isRename = 0;
        uint32_t extraNumber = 0;
    };
    // The statements that write to one table of rows.
    struct Writing {
        sqlite3_stmt* insert = nullptr;
        sqlite3_stmt* insertGroup = nullptr;
        sqlite3_stmt* contains = nullptr;
        std::vector<GroupSlot> slots;  // of insertGroup
        uint64_t rows = 0;             // stored through this connection
    };
    // One of the tables read in inode order: whether its next row is to be
    // stepped to, is waiting to be handed out, or none is left.
    enum class Head { kStepNext, kAhead, kNone };
    struct Stream {
        sqlite3_stmt* select = nullptr;
        Head head = Head::kNone;
        int64_t inode = 0;            // of the row waiting, or of the last one handed out
        bool any = false;             // a row was read in this range
        int64_t first = 0, last = 0;  // the range read
    };

    // 0, or the code of the first binding that failed.
    int Bind(sqlite3_stmt* statement, int first, const EventFields& row);
    int BindGroupRow(Writing& writing, size_t slot, const EventFields& row);
    bool Advance(Stream& stream, std::string& error);
    bool FirstSeqFrom(int64_t inode, int64_t rows, int64_t& seq, std::string& error);
    std::string Describe(const char* what, int rc) const;

    sqlite3* m_db = nullptr;
    Writing m_writing[2];  // by Table
    sqlite3_stmt* m_rename = nullptr;
    Stream m_reading[2];  // by Table
    Stream m_renames;
    sqlite3_stmt* m_inodeAt = nullptr;  // of the first run's row with a key
    std::string m_path;
    // Set by whichever thread met the failure; read after the owner's hand-over.
    mutable std::atomic<bool> m_diskFull{false};
    bool m_inTransaction = false;
    uint32_t m_writesInTransaction = 0;
};

}  // namespace snaphost
