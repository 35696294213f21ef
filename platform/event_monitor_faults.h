#pragma once

// A test seam of the change-event database: its calls into SQLite, counted by
// kind and by the line of the store that makes them (the site), and the Nth
// call of one kind (at one site, or anywhere) made to fail with a code of the
// test's choosing, the way SQLite's own tests fail the Nth call of a wrapped
// VFS. The failed call is not made. Off, it costs the store one relaxed load
// per call. Internal to the host library: a test reaches it by linking the
// object library snaphost_event_monitor.

#include <atomic>
#include <cstdint>
#include <vector>

namespace snaphost {

enum class SqliteCall : int {
    kOpen,     // sqlite3_open_v2
    kExec,     // sqlite3_exec: the set-up, BEGIN, COMMIT, the index
    kPrepare,  // sqlite3_prepare_v3
    kBind,     // sqlite3_bind_*
    kStep,     // sqlite3_step: every write and every read of a row
    kKinds
};

class SqliteFaults {
public:
    // Sites are lines of the store below this.
    static constexpr int kSites = 2048;

    // Counts every call from now on (from 0); the nth call of `kind` at
    // `site` (0: anywhere), from 1, fails with `code`, once. nth 0: counting only.
    static void Arm(SqliteCall kind, uint64_t nth, int code, int site = 0);
    // Stops counting and failing.
    static void Disarm();
    // Calls of `kind` since Arm, at `site` (0: anywhere); the sites that made any.
    static uint64_t Calls(SqliteCall kind, int site = 0);
    static std::vector<int> Sites(SqliteCall kind);
    // Whether the planned failure happened, and whether in a call the
    // database may do without.
    static bool Fired();
    static bool FiredOptional();

    // While one lives, the calls of its thread are ones the database may do
    // without (it reads with one connection when a second cannot be had): a
    // failure of theirs must not reach the caller. Every other one must.
    class Optional {
    public:
        Optional();
        ~Optional();
        Optional(const Optional&) = delete;
        Optional& operator=(const Optional&) = delete;
    };

    // The store's side: 0 when the call is to be made, else the code it fails with.
    static int Check(SqliteCall kind, int site) {
        return s_armed.load(std::memory_order_relaxed) ? Count(kind, site) : 0;
    }

private:
    static int Count(SqliteCall kind, int site);
    static std::atomic<bool> s_armed;
};

}  // namespace snaphost
