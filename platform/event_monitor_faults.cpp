// The counters of the change-event database's fault seam. The store's calls
// come from the caller's thread, the writer's and the readers': atomics.
#include "platform/event_monitor_faults.h"

namespace snaphost {

namespace {

// The counters are indexed by call kind and by site, where the site is taken modulo kSites in
// Count, so any site number fits.
constexpr int kKinds = static_cast<int>(SqliteCall::kKinds);
std::atomic<uint64_t> g_calls[kKinds][SqliteFaults::kSites];
// Per-kind totals over all sites; Calls with site 0 reads these.
std::atomic<uint64_t> g_kindCalls[kKinds];
// The armed plan: kind, site (0 for anywhere), nth (0 for counting only) and the code to return.
std::atomic<int> g_kind{0};
std::atomic<int> g_site{0};
std::atomic<uint64_t> g_nth{0};
std::atomic<int> g_code{0};
std::atomic<bool> g_fired{false};
std::atomic<bool> g_firedOptional{false};
// Depth of live Optional guards on this thread; nested guards stack.
thread_local int t_optional = 0;

}  // namespace

std::atomic<bool> SqliteFaults::s_armed{false};

void SqliteFaults::Arm(SqliteCall kind, uint64_t nth, int code, int site) {
    // s_armed is cleared first and set last, so Check stops entering Count while the plan and
    // counters are rewritten.
    s_armed.store(false);
    for (auto& sites : g_calls)
        for (std::atomic<uint64_t>& calls : sites) calls.store(0);
    for (std::atomic<uint64_t>& calls : g_kindCalls) calls.store(0);
    g_kind.store(static_cast<int>(kind));
    g_site.store(site);
    g_nth.store(nth);
    g_code.store(code);
    g_fired.store(false);
    g_firedOptional.store(false);
    s_armed.store(true);
}

void SqliteFaults::Disarm() { s_armed.store(false); }

uint64_t SqliteFaults::Calls(SqliteCall kind, int site) {
    const int index = static_cast<int>(kind);
    // A site is reduced as in Count, so site 2050 reads slot 2.
    return site == 0 ? g_kindCalls[index].load() : g_calls[index][site % kSites].load();
}

std::vector<int> SqliteFaults::Sites(SqliteCall kind) {
    std::vector<int> sites;
    // Slot 0 is skipped: it holds calls made with site 0 or a multiple of kSites.
    for (int site = 1; site < kSites; ++site)
        if (g_calls[static_cast<int>(kind)][site].load() > 0) sites.push_back(site);
    return sites;
}

bool SqliteFaults::Fired() { return g_fired.load(); }

bool SqliteFaults::FiredOptional() { return g_firedOptional.load(); }

SqliteFaults::Optional::Optional() { ++t_optional; }

SqliteFaults::Optional::~Optional() { --t_optional; }

int SqliteFaults::Count(SqliteCall kind, int site) {
    const int index = static_cast<int>(kind);
    site %= kSites;
    // fetch_add returns the earlier count, so the first call gets 1, matching nth counted from 1.
    const uint64_t atSite = g_calls[index][site].fetch_add(1) + 1;
    const uint64_t ofKind = g_kindCalls[index].fetch_add(1) + 1;
    const uint64_t nth = g_nth.load();
    // Counting comes before this test, so Calls sees every call even with nth 0 or another kind
    // armed.
    if (nth == 0 || index != g_kind.load()) return 0;
    const int target = g_site.load();
    // With target 0 the kind-wide ordinal is compared, with a matching site that site's ordinal;
    // any other site gives 0, which never equals a nonzero nth. Arm(kStep, 3, c, 40) fails the
    // third step at site 40.
    if ((target == 0 ? ofKind : target == site ? atSite : 0) != nth) return 0;
    g_firedOptional.store(t_optional > 0);
    g_fired.store(true);
    return g_code.load();
}

}  // namespace snaphost
