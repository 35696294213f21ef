// The counters of the change-event database's fault seam. The store's calls
// come from the caller's thread, the writer's and the readers': atomics.
#include "platform/event_monitor_faults.h"

namespace snaphost {

namespace {

constexpr int kKinds = static_cast<int>(SqliteCall::kKinds);
std::atomic<uint64_t> g_calls[kKinds];
std::atomic<int> g_kind{0};
std::atomic<uint64_t> g_nth{0};
std::atomic<int> g_code{0};
std::atomic<bool> g_fired{false};
std::atomic<bool> g_firedOptional{false};
thread_local int t_optional = 0;

}  // namespace

std::atomic<bool> SqliteFaults::s_armed{false};

void SqliteFaults::Arm(SqliteCall kind, uint64_t nth, int code) {
    s_armed.store(false);
    for (std::atomic<uint64_t>& calls : g_calls) calls.store(0);
    g_kind.store(static_cast<int>(kind));
    g_nth.store(nth);
    g_code.store(code);
    g_fired.store(false);
    g_firedOptional.store(false);
    s_armed.store(true);
}

void SqliteFaults::Disarm() { s_armed.store(false); }

uint64_t SqliteFaults::Calls(SqliteCall kind) { return g_calls[static_cast<int>(kind)].load(); }

bool SqliteFaults::Fired() { return g_fired.load(); }

bool SqliteFaults::FiredOptional() { return g_firedOptional.load(); }

SqliteFaults::Optional::Optional() { ++t_optional; }

SqliteFaults::Optional::~Optional() { --t_optional; }

int SqliteFaults::Count(SqliteCall kind) {
    const int index = static_cast<int>(kind);
    const uint64_t call = g_calls[index].fetch_add(1) + 1;
    if (index != g_kind.load() || call != g_nth.load()) return 0;
    g_firedOptional.store(t_optional > 0);
    g_fired.store(true);
    return g_code.load();
}

}  // namespace snaphost
