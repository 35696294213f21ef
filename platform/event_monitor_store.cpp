// The change-event tables in SQLite. The rows of the first ascending run of
// inodes (nearly all of a changelist) are kept in the order they arrive, keyed
// by that order (INTEGER PRIMARY KEY, the rowid): SQLite appends each at the
// right edge of the tree, without looking for its key first. Keyed by inode,
// every row was a seek from the root of a tree of millions, a quarter of the
// load's work in SQLite. Their order of arrival is their inode order, so a
// range of inodes is a range of that key, found by a binary search; the
// reading checks that the order holds. They are stored many to a statement:
// the fixed costs of a statement (its cursor, its end) otherwise weigh more
// than the row itself.
//
// What comes after the first ascending run is kept apart from it: the rows
// that run did not hold go to a second table of rows ("later"), and the old
// paths of renames to a third ("renames"), both keyed by inode; reading merges
// the three in inode order. Both arrive long after the rows around them were
// stored. Added to the first run's table, a row came into a leaf that the
// appends had filled, and a rename made a stored row longer there: SQLite then
// split the leaf, copying 64 KiB pages and allocating scratch space each time.
// That was a quarter of the writer's CPU for a changelist with 4 % renames and
// 1 % rows removed for good. Apart, each table grows at its right edge only.
// A load out of order looks rows of the first run up by an index it builds
// when the order breaks. The view "changes" shows a kept database as it is read.
#include "platform/event_monitor_store.h"

#include <sqlite3.h>

#include <cstring>

#include "platform/event_monitor_faults.h"

namespace snaphost {

namespace {

// Every call into SQLite that can fail goes through the fault seam, so that a
// test can fail each of them where it is made: the site is the line of the call.
int OpenDatabase(const std::string& path, sqlite3** db, int flags, int site = __builtin_LINE()) {
    if (const int fault = SqliteFaults::Check(SqliteCall::kOpen, site)) return fault;
    return sqlite3_open_v2(path.c_str(), db, flags, nullptr);
}

int ExecSql(sqlite3* db, const char* sql, int site = __builtin_LINE()) {
    if (const int fault = SqliteFaults::Check(SqliteCall::kExec, site)) return fault;
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

int PrepareSql(sqlite3* db, const char* sql, sqlite3_stmt** statement,
               int site = __builtin_LINE()) {
    if (const int fault = SqliteFaults::Check(SqliteCall::kPrepare, site)) return fault;
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
}

int BindInt(sqlite3_stmt* statement, int index, sqlite3_int64 value, int site = __builtin_LINE()) {
    if (const int fault = SqliteFaults::Check(SqliteCall::kBind, site)) return fault;
    return sqlite3_bind_int64(statement, index, value);
}

// SQLITE_STATIC: the bytes stay put until the step that follows is done with them.
int BindText(sqlite3_stmt* statement, int index, const char* text, size_t length,
             int site = __builtin_LINE()) {
    if (const int fault = SqliteFaults::Check(SqliteCall::kBind, site)) return fault;
    return sqlite3_bind_text64(statement, index, text, length, SQLITE_STATIC, SQLITE_UTF8);
}

int Step(sqlite3_stmt* statement, int site = __builtin_LINE()) {
    if (const int fault = SqliteFaults::Check(SqliteCall::kStep, site)) return fault;
    return sqlite3_step(statement);
}

// The first failure of a run of calls.
struct FirstFailure {
    int rc = SQLITE_OK;
    void operator+=(int result) {
        if (rc == SQLITE_OK) rc = result;
    }
};

// The file is rebuilt from empty by every run and removed afterwards, so there
// is nothing to roll back to: no journal, no syncs. Whatever SQLite needs as
// temporary storage goes to files, not to memory. Large pages: rows are appended
// at the right edge of one tree, and fewer, larger pages cost SQLite less per row
// (about a tenth of the load's CPU measured against 4 KiB pages). The columns
// other than the key have no declared type and no constraint: every value is
// bound with its own type and never NULL, and SQLite then stores it as it comes
// instead of checking and converting each of them once more per row. The key
// of the first run's rows comes last and is not named by the insert: the values
// bound then go into the row in the order SQLite lays it out, without a copy.
constexpr const char* kSetup =
    "PRAGMA page_size=65536;"
    "PRAGMA journal_mode=OFF;"
    "PRAGMA synchronous=OFF;"
    "PRAGMA temp_store=FILE;"
    "CREATE TABLE events("
    " inode, path, changeTime, modifiedTime, accessTime, changeType, size, oldPath, isRename,"
    " extraNumber, seq INTEGER PRIMARY KEY);"
    "CREATE TABLE later("
    " inode INTEGER PRIMARY KEY,"
    " path, changeTime, modifiedTime, accessTime, changeType, size, oldPath, isRename,"
    " extraNumber);"
    "CREATE TABLE renames(inode INTEGER PRIMARY KEY, oldPath);"
    "CREATE VIEW changes AS SELECT e.inode, e.path, e.changeTime, e.modifiedTime, e.accessTime,"
    " e.changeType, e.size, coalesce(r.oldPath, e.oldPath) AS oldPath,"
    " CASE WHEN r.inode IS NULL THEN e.isRename ELSE 1 END AS isRename, e.extraNumber"
    " FROM (SELECT inode, path, changeTime, modifiedTime, accessTime, changeType, size, oldPath,"
    " isRename, extraNumber FROM events UNION ALL SELECT * FROM later) AS e"
    " LEFT JOIN renames AS r ON r.inode = e.inode;";

// The two tables of rows, by EventStore::Table.
constexpr const char* kTableNames[] = {"events", "later"};

// Rows of the first run are appended: nothing there to ignore.
constexpr const char* kInsertVerbs[] = {"INSERT INTO ", "INSERT OR IGNORE INTO "};
constexpr const char* kInsertColumnNames =
    "(inode, path, changeTime, modifiedTime, accessTime, changeType, size, oldPath, isRename,"
    " extraNumber) VALUES";
constexpr const char* kInsertValues = "(?,?,?,?,?,?,?,?,?,?)";
constexpr int kInsertColumns = 10;
// A later rename of the same inode replaces the earlier one, as it would in the row.
constexpr const char* kRename = "INSERT OR REPLACE INTO renames(inode, oldPath) VALUES(?1, ?2)";
constexpr const char* kSelectColumns =
    "SELECT inode, path, changeTime, modifiedTime, accessTime, changeType, size, oldPath,"
    " isRename, extraNumber FROM ";
// The first run's rows are read by their key, from a range of inodes turned
// into a range of keys.
constexpr const char* kSelectRanges[] = {" WHERE seq BETWEEN ?1 AND ?2 ORDER BY seq",
                                         " WHERE inode BETWEEN ?1 AND ?2 ORDER BY inode"};
constexpr const char* kInodeAt = "SELECT inode FROM events WHERE seq = ?1";
constexpr const char* kFirstRunRows = "SELECT max(seq) FROM events";
constexpr const char* kIndexFirstRun = "CREATE INDEX events_inode ON events(inode)";
constexpr const char* kSelectRenames =
    "SELECT inode, oldPath FROM renames WHERE inode BETWEEN ?1 AND ?2 ORDER BY inode";
// The page cache of every connection, small and bounded, so that memory stays
// flat however many rows arrive: the load works along the tree's right edge and
// the reading goes through the tree in order, so few pages are ever needed
// twice. A larger cache costs more than it saves, since every run touches its
// memory anew (16 MiB took about a sixth more CPU per row to load than 2 MiB).
constexpr const char* kCacheSetup = "PRAGMA cache_size=-2048;";

// Large enough that transaction ends are rare. A transaction's dirty pages
// beyond the cache are written as it fills: 10,000, 100,000 and 1,000,000 rows
// a transaction cost the same.
constexpr uint32_t kWritesPerTransaction = 100000;

// The insert statement of `rows` rows into `table`.
std::string InsertSql(EventStore::Table table, size_t rows) {
    std::string sql = std::string(kInsertVerbs[table]) + kTableNames[table] + kInsertColumnNames;
    for (size_t i = 0; i < rows; ++i) {
        if (i > 0) sql += ',';
        sql += kInsertValues;
    }
    return sql;
}

std::string SelectSql(EventStore::Table table) {
    return std::string(kSelectColumns) + kTableNames[table] + kSelectRanges[table];
}

std::string ContainsSql(const char* table) {
    return std::string("SELECT 1 FROM ") + table + " WHERE inode = ?1";
}

// A text column, valid until the next step; NULL and empty both read as "".
const char* TextOf(sqlite3_stmt* statement, int column, size_t& length) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    const int bytes = sqlite3_column_bytes(statement, column);
    length = text == nullptr || bytes <= 0 ? 0 : static_cast<size_t>(bytes);
    return length == 0 ? "" : reinterpret_cast<const char*>(text);
}

}  // namespace

EventFields FieldsOf(const _ChangeEventItem& row) {
    EventFields fields;
    fields.inode = row.inode;
    fields.path = row.path.data();
    fields.pathLength = row.path.size();
    fields.changeType = row.changeType.data();
    fields.changeTypeLength = row.changeType.size();
    fields.oldPath = row.oldPath.data();
    fields.oldPathLength = row.oldPath.size();
    fields.changeTime = row.changeTime;
    fields.modifiedTime = row.modifiedTime;
    fields.accessTime = row.accessTime;
    fields.size = row.size;
    fields.isRename = row.isRename;
    fields.extraNumber = row.extraNumber;
    return fields;
}

EventStore::~EventStore() { Close(); }

std::string EventStore::Describe(const char* what, int rc) const {
    if ((rc & 0xff) == SQLITE_FULL) m_diskFull.store(true, std::memory_order_relaxed);
    std::string text = "SQLite error while ";
    text += what;
    text += ": ";
    // The connection's message when it is this failure's, else the code's.
    text += m_db != nullptr && sqlite3_extended_errcode(m_db) == rc ? sqlite3_errmsg(m_db)
                                                                    : sqlite3_errstr(rc);
    text += " (";
    text += std::to_string(rc);
    text += ")";
    text += " [";
    text += m_path;
    text += "]";
    return text;
}

bool EventStore::Exec(const char* sql, std::string& error, int site) {
    const int rc = ExecSql(m_db, sql, site);
    if (rc == SQLITE_OK) return true;
    error = Describe(sql, rc);
    return false;
}

bool EventStore::Prepare(const char* sql, sqlite3_stmt** statement, std::string& error, int site) {
    const int rc = PrepareSql(m_db, sql, statement, site);
    if (rc == SQLITE_OK) return true;
    error = Describe("preparing a statement", rc);
    return false;
}

// A connection to path: `setup` first, then the page cache of every
// connection. In that order: SQLite turns a cache size in KiB into pages by the
// page size of the moment and keeps that count when `setup` changes the page
// size (2 MiB of 4 KiB pages became 32 MiB of 64 KiB pages). The owner
// serialises every use, so SQLite's own connection mutex is not needed.
bool EventStore::Connect(const std::string& path, int mode, const char* setup, std::string& error) {
    Close();
    m_path = path;
    m_diskFull.store(false, std::memory_order_relaxed);
    const int rc = OpenDatabase(path, &m_db, mode | SQLITE_OPEN_NOMUTEX);
    if (rc != SQLITE_OK) {
        error = Describe("opening the database", rc);
        Close();
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    if (Exec(setup, error) && Exec(kCacheSetup, error)) return true;
    Close();
    return false;
}

bool EventStore::Open(const std::string& path, std::string& error) {
    if (!Connect(path, SQLITE_OPEN_READWRITE, kSetup, error)) return false;
    for (const Table table : {kEvents, kLater}) {
        Writing& w = m_writing[table];
        w.slots.assign(kGroupRows, GroupSlot());
        if (!Prepare(InsertSql(table, 1).c_str(), &w.insert, error) ||
            !Prepare(InsertSql(table, kGroupRows).c_str(), &w.insertGroup, error)) {
            Close();
            return false;
        }
    }
    // The first run's rows are looked up by a binary search until they get an index.
    if (!Prepare(ContainsSql(kTableNames[kLater]).c_str(), &m_writing[kLater].contains, error) ||
        !Prepare(kInodeAt, &m_inodeAt, error) || !Prepare(kRename, &m_rename, error)) {
        Close();
        return false;
    }
    return true;
}

bool EventStore::BeginIfNeeded(std::string& error) {
    if (m_inTransaction) return true;
    if (!Exec("BEGIN", error)) return false;
    m_inTransaction = true;
    m_writesInTransaction = 0;
    return true;
}

// The load's transaction ends every kWritesPerTransaction writes and the next
// begins at once: every write but the first runs inside one.
bool EventStore::CountWrite(std::string& error, uint32_t writes) {
    m_writesInTransaction += writes;
    if (m_writesInTransaction < kWritesPerTransaction) return true;
    return Commit(error) && BeginIfNeeded(error);
}

int EventStore::Bind(sqlite3_stmt* s, int first, const EventFields& row) {
    FirstFailure failure;
    failure += BindInt(s, first, row.inode);
    failure += BindText(s, first + 1, row.path, row.pathLength);
    failure += BindInt(s, first + 2, static_cast<sqlite3_int64>(row.changeTime));
    failure += BindInt(s, first + 3, static_cast<sqlite3_int64>(row.modifiedTime));
    failure += BindInt(s, first + 4, static_cast<sqlite3_int64>(row.accessTime));
    failure += BindText(s, first + 5, row.changeType, row.changeTypeLength);
    failure += BindInt(s, first + 6, row.size);
    failure += BindText(s, first + 7, row.oldPath, row.oldPathLength);
    failure += BindInt(s, first + 8, row.isRename);
    failure += BindInt(s, first + 9, row.extraNumber);
    return failure.rc;
}

// A binding stays with the statement across its resets. Of a group row's ten
// values, the change type, the old path and the two flags are nearly always the
// same as those bound in that row's place one statement earlier; binding only
// what changed saves about an eighth of the load's CPU. A failed binding
// forgets what the slot holds, so that all is bound again next time.
int EventStore::BindGroupRow(Writing& w, size_t slot, const EventFields& row) {
    sqlite3_stmt* s = w.insertGroup;
    GroupSlot& bound = w.slots[slot];
    const int first = static_cast<int>(slot) * kInsertColumns + 1;
    FirstFailure failure;
    failure += BindInt(s, first, row.inode);
    failure += BindText(s, first + 1, row.path, row.pathLength);
    failure += BindInt(s, first + 2, static_cast<sqlite3_int64>(row.changeTime));
    failure += BindInt(s, first + 3, static_cast<sqlite3_int64>(row.modifiedTime));
    failure += BindInt(s, first + 4, static_cast<sqlite3_int64>(row.accessTime));
    failure += BindInt(s, first + 6, row.size);
    const auto same = [](const std::string& kept, const char* text, size_t length) {
        return kept.size() == length && (length == 0 || memcmp(kept.data(), text, length) == 0);
    };
    if (!bound.bound || !same(bound.changeType, row.changeType, row.changeTypeLength)) {
        bound.changeType.assign(row.changeType, row.changeTypeLength);
        failure += BindText(s, first + 5, bound.changeType.data(), bound.changeType.size());
    }
    if (!bound.bound || !same(bound.oldPath, row.oldPath, row.oldPathLength)) {
        bound.oldPath.assign(row.oldPath, row.oldPathLength);
        failure += BindText(s, first + 7, bound.oldPath.data(), bound.oldPath.size());
    }
    if (!bound.bound || bound.isRename != row.isRename) {
        bound.isRename = row.isRename;
        failure += BindInt(s, first + 8, row.isRename);
    }
    if (!bound.bound || bound.extraNumber != row.extraNumber) {
        bound.extraNumber = row.extraNumber;
        failure += BindInt(s, first + 9, row.extraNumber);
    }
    bound.bound = failure.rc == SQLITE_OK;
    return failure.rc;
}

bool EventStore::Insert(const EventFields& row, Table table, bool& stored, std::string& error) {
    stored = false;
    sqlite3_stmt* s = m_writing[table].insert;
    if (s == nullptr) {
        error = "The event database is not open [" + m_path + "]";
        return false;
    }
    if (!BeginIfNeeded(error)) return false;
    const int bindRc = Bind(s, 1, row);
    const int rc = bindRc != SQLITE_OK ? bindRc : Step(s);
    if (rc != SQLITE_DONE) {
        error = Describe(bindRc != SQLITE_OK ? "binding a row" : "storing a row", rc);
        sqlite3_reset(s);
        return false;
    }
    stored = sqlite3_changes(m_db) > 0;
    sqlite3_reset(s);
    if (stored) ++m_writing[table].rows;
    return CountWrite(error);
}

bool EventStore::InsertGroup(const EventFields* rows, size_t count, Table table, size_t& stored,
                             std::string& error) {
    stored = 0;
    Writing& w = m_writing[table];
    if (w.insertGroup == nullptr) {
        error = "The event database is not open [" + m_path + "]";
        return false;
    }
    for (; count >= kGroupRows; count -= kGroupRows, rows += kGroupRows) {
        sqlite3_stmt* s = w.insertGroup;
        FirstFailure binding;
        for (size_t i = 0; i < kGroupRows; ++i) binding += BindGroupRow(w, i, rows[i]);
        const int rc = binding.rc != SQLITE_OK ? binding.rc : Step(s);
        if (rc != SQLITE_DONE) {
            error = Describe(binding.rc != SQLITE_OK ? "binding rows" : "storing rows", rc);
            sqlite3_reset(s);
            return false;
        }
        const size_t changed = static_cast<size_t>(sqlite3_changes(m_db));
        stored += changed;
        w.rows += changed;
        sqlite3_reset(s);
        if (!CountWrite(error, kGroupRows)) return false;
    }
    for (size_t i = 0; i < count; ++i) {
        bool one = false;
        if (!Insert(rows[i], table, one, error)) return false;
        if (one) ++stored;
    }
    return true;
}

bool EventStore::Contains(int64_t inode, Table table, bool& found, std::string& error) {
    found = false;
    Writing& w = m_writing[table];
    if (w.insert == nullptr) {
        error = "The event database is not open [" + m_path + "]";
        return false;
    }
    if (w.rows == 0) return true;
    if (w.contains == nullptr) {
        // The first run without its index: its rows are in inode order.
        const int64_t rows = static_cast<int64_t>(w.rows);
        int64_t seq = 0, at = 0;
        if (!FirstSeqFrom(inode, rows, seq, error)) return false;
        if (seq > rows) return true;
        if (!InodeAt(seq, at, error)) return false;
        found = at == inode;
        return true;
    }
    const int bindRc = BindInt(w.contains, 1, inode);
    const int rc = bindRc != SQLITE_OK ? bindRc : Step(w.contains);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = Describe("looking up a row", rc);
        sqlite3_reset(w.contains);
        return false;
    }
    sqlite3_reset(w.contains);
    found = rc == SQLITE_ROW;
    return true;
}

bool EventStore::IndexFirstRun(std::string& error) {
    Writing& w = m_writing[kEvents];
    if (w.contains != nullptr) return true;
    if (w.insert == nullptr) {
        error = "The event database is not open [" + m_path + "]";
        return false;
    }
    return Exec(kIndexFirstRun, error) &&
           Prepare(ContainsSql(kTableNames[kEvents]).c_str(), &w.contains, error);
}

bool EventStore::InodeAt(int64_t seq, int64_t& inode, std::string& error) {
    sqlite3_reset(m_inodeAt);
    const int bindRc = BindInt(m_inodeAt, 1, seq);
    const int rc = bindRc != SQLITE_OK ? bindRc : Step(m_inodeAt);
    if (rc == SQLITE_ROW) inode = sqlite3_column_int64(m_inodeAt, 0);
    sqlite3_reset(m_inodeAt);
    if (rc == SQLITE_ROW) return true;
    error = rc == SQLITE_DONE ? "The event database misses row " + std::to_string(seq) +
                                    " of its first run [" + m_path + "]"
                              : Describe("looking up a row of the first run", rc);
    return false;
}

// Binary search over the keys 1 to `rows`, which the first run's rows take in
// inode order; rows + 1 when every inode is smaller. A damaged table gives some
// key here, and the reading finds the damage.
bool EventStore::FirstSeqFrom(int64_t inode, int64_t rows, int64_t& seq, std::string& error) {
    int64_t low = 1, high = rows + 1;
    while (low < high) {
        const int64_t middle = low + (high - low) / 2;
        int64_t at = 0;
        if (!InodeAt(middle, at, error)) return false;
        if (at < inode)
            low = middle + 1;
        else
            high = middle;
    }
    seq = low;
    return true;
}

bool EventStore::Contains(int64_t inode, bool& found, std::string& error) {
    return Contains(inode, kEvents, found, error) &&
           (found || Contains(inode, kLater, found, error));
}

bool EventStore::Rename(int64_t inode, const char* oldPath, size_t oldPathLength,
                        std::string& error) {
    if (m_rename == nullptr) {
        error = "The event database is not open [" + m_path + "]";
        return false;
    }
    FirstFailure binding;
    binding += BindInt(m_rename, 1, inode);
    binding += BindText(m_rename, 2, oldPath, oldPathLength);
    const int rc = binding.rc != SQLITE_OK ? binding.rc : Step(m_rename);
    if (rc != SQLITE_DONE) {
        error = Describe("recording a rename", rc);
        sqlite3_reset(m_rename);
        return false;
    }
    sqlite3_reset(m_rename);
    return CountWrite(error);
}

bool EventStore::Commit(std::string& error) {
    if (!m_inTransaction) return true;
    if (!Exec("COMMIT", error)) return false;
    m_inTransaction = false;
    return true;
}

bool EventStore::OpenForReading(const std::string& path, std::string& error) {
    if (!Connect(path, SQLITE_OPEN_READONLY, "", error)) return false;
    if (StartReading(error)) return true;
    Close();
    return false;
}

bool EventStore::StartReading(std::string& error) {
    if (m_db == nullptr) {
        error = "The event database is not open [" + m_path + "]";
        return false;
    }
    if (!Commit(error)) return false;
    for (const Table table : {kEvents, kLater}) {
        if (m_reading[table].select == nullptr &&
            !Prepare(SelectSql(table).c_str(), &m_reading[table].select, error))
            return false;
    }
    if (m_renames.select == nullptr && !Prepare(kSelectRenames, &m_renames.select, error))
        return false;
    if (m_inodeAt == nullptr && !Prepare(kInodeAt, &m_inodeAt, error)) return false;
    for (Stream* stream : {&m_reading[kEvents], &m_reading[kLater], &m_renames}) {
        sqlite3_reset(stream->select);
        stream->head = Head::kNone;
    }
    return true;
}

bool EventStore::FirstRunRows(int64_t& rows, std::string& error) {
    rows = 0;
    if (m_db == nullptr) {
        error = "The event database is not open [" + m_path + "]";
        return false;
    }
    sqlite3_stmt* count = nullptr;
    if (!Prepare(kFirstRunRows, &count, error)) return false;
    const int rc = Step(count);
    if (rc == SQLITE_ROW) rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    if (rc == SQLITE_ROW) return true;
    error = Describe("counting the rows of the first run", rc);
    return false;
}

bool EventStore::ReadRange(int64_t first, int64_t last, int64_t fromKey, int64_t toKey,
                           std::string& error) {
    if (m_renames.select == nullptr) {
        error = "The event database is not ready for reading [" + m_path + "]";
        return false;
    }
    for (Stream* stream : {&m_reading[kEvents], &m_reading[kLater], &m_renames}) {
        sqlite3_reset(stream->select);
        const bool byKey = stream == &m_reading[kEvents];
        FirstFailure binding;
        binding += BindInt(stream->select, 1, byKey ? fromKey : first);
        binding += BindInt(stream->select, 2, byKey ? toKey : last);
        if (binding.rc != SQLITE_OK) {
            error = Describe("binding a range to read", binding.rc);
            return false;
        }
        stream->head = Head::kStepNext;
        stream->first = first;
        stream->last = last;
        stream->any = false;
    }
    return true;
}

// A stream is stepped only once the row it handed out last is done with: that
// row's texts stay valid until the next NextFields, whichever stream it came from.
// Its inodes must rise within the range read: the first run's keys are taken
// to be in inode order, which a damaged file would break.
bool EventStore::Advance(Stream& stream, std::string& error) {
    if (stream.head != Head::kStepNext) return true;
    const int rc = Step(stream.select);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = Describe("reading a row", rc);
        return false;
    }
    stream.head = rc == SQLITE_ROW ? Head::kAhead : Head::kNone;
    if (rc != SQLITE_ROW) return true;
    const int64_t inode = sqlite3_column_int64(stream.select, 0);
    if (inode < stream.first || inode > stream.last || (stream.any && inode <= stream.inode)) {
        error = "The event database holds the rows of its first run out of inode order, at inode " +
                std::to_string(inode) + " [" + m_path + "]";
        return false;
    }
    stream.inode = inode;
    stream.any = true;
    return true;
}

int EventStore::NextFields(EventFields& row, std::string& error) {
    if (m_renames.select == nullptr) {
        error = "The event database is not ready for reading [" + m_path + "]";
        return -1;
    }
    if (!Advance(m_reading[kEvents], error) || !Advance(m_reading[kLater], error) ||
        !Advance(m_renames, error))
        return -1;
    const bool events = m_reading[kEvents].head == Head::kAhead;
    const bool later = m_reading[kLater].head == Head::kAhead;
    const bool renamed = m_renames.head == Head::kAhead;
    if (events && later && m_reading[kEvents].inode == m_reading[kLater].inode) {
        error = "The event database holds two rows of inode " +
                std::to_string(m_reading[kEvents].inode) + " [" + m_path + "]";
        return -1;
    }
    // The next row is the smaller of the two waiting. Every rename names a
    // stored row: one smaller than the next row, or left at the end, names none.
    Stream* from = nullptr;
    if (events || later)
        from = !later || (events && m_reading[kEvents].inode < m_reading[kLater].inode)
                   ? &m_reading[kEvents]
                   : &m_reading[kLater];
    if (renamed && (from == nullptr || m_renames.inode < from->inode)) {
        error = "The event database holds a rename of inode " + std::to_string(m_renames.inode) +
                " but no row of it [" + m_path + "]";
        return -1;
    }
    if (from == nullptr) return 1;
    sqlite3_stmt* s = from->select;
    from->head = Head::kStepNext;
    row.inode = from->inode;
    row.path = TextOf(s, 1, row.pathLength);
    row.changeTime = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
    row.modifiedTime = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
    row.accessTime = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
    row.changeType = TextOf(s, 5, row.changeTypeLength);
    row.size = sqlite3_column_int64(s, 6);
    row.oldPath = TextOf(s, 7, row.oldPathLength);
    row.isRename = static_cast<uint32_t>(sqlite3_column_int64(s, 8));
    row.extraNumber = static_cast<uint32_t>(sqlite3_column_int64(s, 9));
    if (renamed && m_renames.inode == row.inode) {
        row.oldPath = TextOf(m_renames.select, 1, row.oldPathLength);
        row.isRename = 1;
        m_renames.head = Head::kStepNext;
    }
    return 0;
}

void EventStore::Close() {
    for (Writing& w : m_writing) {
        sqlite3_finalize(w.insert);
        sqlite3_finalize(w.insertGroup);
        sqlite3_finalize(w.contains);
        w = Writing();
    }
    for (Stream* stream : {&m_reading[kEvents], &m_reading[kLater], &m_renames}) {
        sqlite3_finalize(stream->select);
        *stream = Stream();
    }
    sqlite3_finalize(m_rename);
    sqlite3_finalize(m_inodeAt);
    m_rename = m_inodeAt = nullptr;
    if (m_db != nullptr) {
        // Rows of an unfinished transaction are kept: a kept database shows
        // everything that was loaded.
        if (m_inTransaction) sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
    m_inTransaction = false;
    m_writesInTransaction = 0;
}

}  // namespace snaphost
