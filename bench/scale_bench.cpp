// Whole `snapscan job` runs (the built CLI, the plug-in, the emulator's synthetic
// changelists) at the breadth users run, each against a baseline of the same run:
//   shares     one content of SHARES shares with CHANGES changes each, against
//              one share with the same total of changes (goal <= 1.5 x its time)
//   fixed      what a share costs beyond its changes: the job over SHARES shares
//              of one change each, per share, and the array requests per share
//              by kind (logins, snapshot listings, changelist jobs, pages)
//   database   creating, readying and removing an empty change-event database
//   snapshots  a one-share job on an array that lists SNAPSHOTS snapshots of
//              other contents, against the same job on an array with none:
//              time and peak RSS (bounded: goal <= 2 x the time, <= 1.2 x RSS)
//   parallel   CONTENTS contents of one share each (PARALLEL changes) at once
//              against one emulator, against one of them alone: combined
//              throughput
// The times are the median of ROUNDS incremental jobs (with the spread).
//
//   scale_bench [--shares N=100] [--changes N=10000] [--snapshots N=10000]
//               [--contents N=4] [--parallel N=250000] [--rounds R=3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "host/CSnapDiffEventMonitor.h"
#include "host/LogWriter.h"
#include "tests/support/arraysim_process.h"
#include "tests/support/bench_support.h"

// `environ` goes to posix_spawn so each CLI child gets the SNAPSCAN_* variables that StartJob sets
// with setenv just before spawning.
extern char** environ;

namespace {

using bench::Load;
using bench::Now;
using bench::Verdict;

// The emulator is started with these credentials, and Start writes the same ones into the CLI's
// credentials file, so both sides agree.
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
constexpr const char* kUsage =
    "usage: scale_bench [--shares N] [--changes N] [--snapshots N] [--contents N] "
    "[--parallel N] [--rounds R]\n";
// A ratio passes when it is at or below its goal: for example, a shares ratio of 1.40 passes
// against 1.5 and 1.60 fails.
constexpr double kSharesGoal = 1.5;
constexpr double kListingTimeGoal = 2.0;
constexpr double kListingMemoryGoal = 1.2;

// Median and extremes of a set of timings; all three stay zero for an empty set.
struct Spread {
    double median = 0, low = 0, high = 0;
};

// The vector is taken by value, so sorting leaves the caller's order alone. {3,1,2} sorts to
// {1,2,3}, giving median 2, low 1 and high 3; {4,1,3,2} gives median (2+3)/2 = 2.5.
Spread SpreadOf(std::vector<double> values) {
    Spread spread;
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    spread.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    spread.low = values.front();
    spread.high = values.back();
    return spread;
}

// Median first, then the range, for example "1.250 s (1.100 to 1.400)"; snprintf cuts the text at
// the buffer's size rather than overrunning it.
std::string Text(const Spread& s) {
    char text[96];
    std::snprintf(text, sizeof text, "%.3f s (%.3f to %.3f)", s.median, s.low, s.high);
    return text;
}

// Result of one CLI job as FinishJob fills it. peakRssKiB and status stay -1 until
// bench::WaitChild reports them, and seconds is wall time measured from the caller's start.
struct JobRun {
    double seconds = 0;
    double cpuSeconds = 0;  // of the CLI
    long peakRssKiB = -1;
    int status = -1;
};

// One emulator with a synthetic changelist of `entries` per pair, the shares
// below /ifs/data as directories, and the CLI's configuration for client 1.
class Array {
public:
    // The emulator is stopped before its served tree is removed; removal errors go into `ignored`,
    // so the destructor never throws.
    ~Array() {
        m_sim.Stop();
        std::error_code ignored;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ignored);
    }

    // Makes a fresh temporary root with the CLI's directories and one directory per share under
    // ifs/data, starts the emulator over root/ifs with `entries` synthetic changes per changelist,
    // and writes client 1's credentials. It must succeed before jobs or Requests are used. On
    // failure, whatever was created is left for the destructor to remove.
    bool Start(uint64_t entries, int shares) {
        char pattern[] = "/tmp/snapscan-scale-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return false;
        m_root = pattern;
        for (const char* sub : {"config", "log", "state", "locks", "results", "out"})
            std::filesystem::create_directories(m_root + "/" + sub);
        std::ofstream mounts(m_root + "/mounts");
        for (int s = 0; s < shares; ++s) {
            std::filesystem::create_directories(Share(s));
            mounts << "127.0.0.1:/ifs/data/s" << s << " " << Share(s) << " nfs rw 0 0\n";
        }
        // Closed here so its lines are on disk before any job reads them.
        mounts.close();
        std::string error;
        if (!m_sim.Start(
                ARRAYSIM_PATH, m_root,
                {"--root", m_root + "/ifs", "--synthetic", std::to_string(entries), "--page-size",
                 "1000", "--synthetic-dup-ratio", "0.02", "--synthetic-rename-ratio", "0.03",
                 "--synthetic-remove-ratio", "0.02", "--user", kUser, "--password", kPassword},
                error)) {
            fprintf(stderr, "arraysim: %s\n", error.c_str());
            return false;
        }
        // The CLI finds this file under SNAPSCAN_CONFIG_DIR; it is written with the default mode
        // and narrowed to owner-only afterwards.
        const std::string credentials = m_root + "/config/credentials.ini";
        std::ofstream out(credentials);
        out << "[client 1]\nfileServer = " << m_sim.Url() << "\nuser = " << kUser
            << "\npassword = " << kPassword << "\n";
        out.close();
        chmod(credentials.c_str(), 0600);
        return true;
    }

    // The emulator's root is root/ifs, so this local directory is the same one the array serves as
    // /ifs/data/sN.
    std::string Share(int s) const { return m_root + "/ifs/data/s" + std::to_string(s); }

    // Snapshots of other contents: on the array, never this client's.
    bool AddForeignSnapshots(int count) {
        std::filesystem::create_directories(m_root + "/ifs/data/other");
        for (int i = 0; i < count; ++i) {
            const nlohmann::json body = {{"name", "other_content_" + std::to_string(i)},
                                         {"path", "/ifs/data/other"}};
            if (ArraySimRequest("POST", m_sim.Url() + "/platform/1/snapshot/snapshots", body.dump(),
                                kUser, kPassword) != 201)
                return false;
        }
        return true;
    }

    // The job of subclient `subclient` over `shares`, output to a file.
    pid_t StartJob(int subclient, const std::vector<int>& shares, const std::string& tag) {
        const std::string results = m_root + "/results/" + tag;
        std::vector<std::string> args = {SNAPSCAN_CLI,
                                         "--plugin",
                                         SNAPSCAN_PLUGIN,
                                         "--progress",
                                         "never",
                                         "job",
                                         "--json",
                                         "--client-id",
                                         "1",
                                         "--subclient-id",
                                         std::to_string(subclient),
                                         "--results-dir",
                                         results,
                                         "--map-file",
                                         results + "/map"};
        for (int s : shares) args.insert(args.end(), {"--share", Share(s)});
        std::vector<char*> argv;
        // The pointers point into `args`, which must stay alive until posix_spawn has copied them.
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string out = m_root + "/out/" + tag + ".out";
        const std::string err = m_root + "/out/" + tag + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // The child copies the environment when it is spawned. The variables stay set in this
        // process afterwards, with the latest Array's root winning.
        setenv("SNAPSCAN_CONFIG_DIR", (m_root + "/config").c_str(), 1);
        setenv("SNAPSCAN_LOG_DIR", (m_root + "/log").c_str(), 1);
        setenv("SNAPSCAN_STATE_DIR", (m_root + "/state").c_str(), 1);
        setenv("SNAPSCAN_LOCK_DIR", (m_root + "/locks").c_str(), 1);
        setenv("SNAPSCAN_MOUNT_TABLE", (m_root + "/mounts").c_str(), 1);
        pid_t pid = -1;
        // argv[0] is a full path, so plain posix_spawn needs no PATH search.
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0 ? pid : -1;
    }

    // A pid of zero or less, from a failed spawn, returns false without waiting. seconds counts
    // from the caller's `start`, so jobs started in a batch share one starting time. On a nonzero
    // status the captured stderr is echoed. The .out file and results are removed, the .err file
    // stays, and only status 0 returns true.
    bool FinishJob(pid_t pid, const std::string& tag, double start, JobRun& run) {
        if (pid <= 0 || !bench::WaitChild(pid, run.status, run.peakRssKiB, run.cpuSeconds))
            return false;
        run.seconds = Now() - start;
        if (run.status != 0) {
            std::ifstream text(m_root + "/out/" + tag + ".err");
            std::string line;
            fprintf(stderr, "job %s exited %d:\n", tag.c_str(), run.status);
            while (std::getline(text, line)) fprintf(stderr, "  %s\n", line.c_str());
        }
        // The item output can be large: only its time counted.
        std::error_code ignored;
        std::filesystem::remove(m_root + "/out/" + tag + ".out", ignored);
        std::filesystem::remove_all(m_root + "/results/" + tag, ignored);
        return run.status == 0;
    }

    // Runs one job to completion, timed from just before the spawn.
    bool Job(int subclient, const std::vector<int>& shares, const std::string& tag, JobRun& run) {
        const double start = Now();
        return FinishJob(StartJob(subclient, shares, tag), tag, start, run);
    }

    // The API requests since the last call, counted by kind.
    std::map<std::string, uint64_t> Requests() {
        std::string answer;
        m_sim.Control("GET", "/arraysim/requests", "", &answer);
        m_sim.Control("DELETE", "/arraysim/requests", "");
        std::map<std::string, uint64_t> kinds;
        // Parsing without exceptions: an unreadable answer gives a non-object value and so an
        // empty map.
        const nlohmann::json log = nlohmann::json::parse(answer, nullptr, false);
        if (!log.is_object()) return kinds;
        for (const auto& request : log.value("requests", nlohmann::json::array())) {
            const std::string method = request.value("method", "");
            const std::string path = request.value("path", "");
            std::string kind = method + " " + path.substr(0, path.find('?'));
            if (path.find("/snapshot/changelists/") != std::string::npos)
                kind = method + (path.find("/lins") != std::string::npos ? " changelist page"
                                                                         : " changelist");
            else if (path.find("/snapshot/snapshots/") != std::string::npos)
                kind = method + " one snapshot";
            else if (path.find("/job/jobs/") != std::string::npos)
                kind = method + " job state";
            ++kinds[kind];
        }
        return kinds;
    }

private:
    std::string m_root;
    ArraySimProcess m_sim;
};

// The indices 0 to n-1, for example Range(3) = {0,1,2}.
std::vector<int> Range(int n) {
    std::vector<int> all(n);
    for (int i = 0; i < n; ++i) all[i] = i;
    return all;
}

// The median of `rounds` incremental jobs after a full one.
bool Incremental(Array& array, int subclient, const std::vector<int>& shares,
                 const std::string& tag, int rounds, Spread& seconds, long& peakKiB,
                 Spread* cpuSeconds = nullptr) {
    // The full job is run first and left out of the timing, so every timed round is incremental.
    // peakKiB is the maximum over the timed rounds only; a failed job returns false with the
    // outputs partly set.
    JobRun run;
    if (!array.Job(subclient, shares, tag + "-full", run)) return false;
    std::vector<double> times, cpu;
    peakKiB = 0;
    for (int r = 0; r < rounds; ++r) {
        if (!array.Job(subclient, shares, tag + "-" + std::to_string(r), run)) return false;
        times.push_back(run.seconds);
        cpu.push_back(run.cpuSeconds);
        peakKiB = std::max(peakKiB, run.peakRssKiB);
    }
    seconds = SpreadOf(times);
    if (cpuSeconds) *cpuSeconds = SpreadOf(cpu);
    return true;
}

// Each Array lives in its own scope, so the first emulator and its tree are gone before the second
// starts. With the defaults, 100 shares of 10000 changes are compared with one share of 1000000;
// 12 s against 10 s gives a ratio of 1.20, which passes 1.5.
bool Shares(int shares, uint64_t changes, int rounds) {
    Spread many, one;
    long manyKiB = 0, oneKiB = 0;
    {
        Array array;
        if (!array.Start(changes, shares)) return false;
        if (!Incremental(array, 1, Range(shares), "many", rounds, many, manyKiB)) return false;
    }
    {
        Array array;
        if (!array.Start(changes * static_cast<uint64_t>(shares), 1)) return false;
        if (!Incremental(array, 1, {0}, "one", rounds, one, oneKiB)) return false;
    }
    const double ratio = many.median / one.median;
    printf("shares: %d shares x %" PRIu64 " changes: %s, peak RSS %.1f MiB\n", shares, changes,
           Text(many).c_str(), manyKiB / 1024.0);
    printf("shares: 1 share x %" PRIu64 " changes: %s, peak RSS %.1f MiB\n",
           changes * static_cast<uint64_t>(shares), Text(one).c_str(), oneKiB / 1024.0);
    printf("shares: ratio %.2f (goal <= %.1f: %s)\n", ratio, kSharesGoal,
           Verdict(ratio <= kSharesGoal));
    fflush(stdout);
    return true;
}

// With one change per changelist, the time is mostly what each share costs. Calling Requests after
// the full job discards that job's requests, and each round resets the log, so `requests` holds
// the last round's counts.
bool FixedCosts(int shares, int rounds) {
    Array array;
    if (!array.Start(1, shares)) return false;
    Spread seconds;
    long peakKiB = 0;
    JobRun run;
    if (!array.Job(1, Range(shares), "fixed-full", run)) return false;
    array.Requests();
    std::vector<double> times;
    std::map<std::string, uint64_t> requests;
    for (int r = 0; r < rounds; ++r) {
        if (!array.Job(1, Range(shares), "fixed-" + std::to_string(r), run)) return false;
        times.push_back(run.seconds);
        peakKiB = std::max(peakKiB, run.peakRssKiB);
        requests = array.Requests();
    }
    seconds = SpreadOf(times);
    // Per share is the median divided by the share count: 2.5 s over 100 shares prints 25.0 ms.
    printf("fixed: %d shares of 1 change: %s, %.1f ms per share, peak RSS %.1f MiB\n", shares,
           Text(seconds).c_str(), 1000 * seconds.median / shares, peakKiB / 1024.0);
    // Each kind's count is divided by the share count: 300 requests of one kind over 100 shares
    // prints 3.00 per share.
    for (const auto& [kind, count] : requests)
        printf("fixed:   %-45s %6" PRIu64 " per job, %.2f per share\n", kind.c_str(), count,
               static_cast<double>(count) / shares);
    fflush(stdout);
    return true;
}

// Every iteration builds a monitor in one temporary directory with a different third argument,
// creates and readies it, and requires GetNextEvent to return 1 on the empty database. The
// monitor's destruction at the end of each iteration is inside the timing. For example, 0.5 s over
// 100 prints 5.00 ms each.
bool DatabaseCost(int count) {
    char pattern[] = "/tmp/snapscan-scale-db-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    const double start = Now();
    for (int i = 0; i < count; ++i) {
        CSnapDiffEventMonitor monitor(pattern, 1, static_cast<uint64_t>(i) + 2);
        if (monitor.Create().IsError() || monitor.PrepareSelectQuery().IsError()) return false;
        _ChangeEventItem row;
        if (monitor.GetNextEvent(row) != 1) return false;
    }
    const double seconds = Now() - start;
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    printf("database: create, ready, read and remove an empty one: %.2f ms each (%d)\n",
           1000 * seconds / count, count);
    fflush(stdout);
    return true;
}

// Both arrays have one share with one change. Only the second is given foreign snapshots, and
// their creation time is printed but kept out of the job timings.
bool Snapshots(int snapshots, int rounds) {
    Spread plain, crowded, plainCpu, crowdedCpu;
    long plainKiB = 0, crowdedKiB = 0;
    {
        Array array;
        if (!array.Start(1, 1)) return false;
        if (!Incremental(array, 1, {0}, "plain", rounds, plain, plainKiB, &plainCpu)) return false;
    }
    {
        Array array;
        if (!array.Start(1, 1)) return false;
        const double start = Now();
        if (!array.AddForeignSnapshots(snapshots)) return false;
        printf("snapshots: %d made in %.1f s\n", snapshots, Now() - start);
        if (!Incremental(array, 1, {0}, "crowded", rounds, crowded, crowdedKiB, &crowdedCpu))
            return false;
    }
    const double timeRatio = crowded.median / plain.median;
    // For example, 60 MiB crowded against 55 MiB plain gives 1.09, which passes 1.2.
    const double memoryRatio = static_cast<double>(crowdedKiB) / static_cast<double>(plainKiB);
    // The job lists the array's snapshots three times (its id, the job-start
    // retention, the cleanup); the emulator's answers are most of the time.
    printf("snapshots: one-share job, no other snapshots: %s, CLI CPU %.3f s, peak RSS %.1f MiB\n",
           Text(plain).c_str(), plainCpu.median, plainKiB / 1024.0);
    printf("snapshots: the same with %d other snapshots: %s, CLI CPU %.3f s, peak RSS %.1f MiB\n",
           snapshots, Text(crowded).c_str(), crowdedCpu.median, crowdedKiB / 1024.0);
    printf("snapshots: time ratio %.2f (goal <= %.1f: %s), memory ratio %.2f (goal <= %.1f: %s)\n",
           timeRatio, kListingTimeGoal, Verdict(timeRatio <= kListingTimeGoal), memoryRatio,
           kListingMemoryGoal, Verdict(memoryRatio <= kListingMemoryGoal));
    fflush(stdout);
    return true;
}

// One array holds one share per content, each with `changes` entries. Content c uses subclient c+1
// and share c, and its full job runs once beforehand, untimed.
bool Parallel(int contents, uint64_t changes, int rounds) {
    Array array;
    if (!array.Start(changes, contents)) return false;
    JobRun run;
    for (int c = 0; c < contents; ++c)
        if (!array.Job(c + 1, {c}, "par-full-" + std::to_string(c), run)) return false;
    std::vector<double> alone, together;
    // Each round times subclient 1 alone, then starts every content at once and waits for each in
    // turn. The batch time runs from the shared start until the last job is waited on.
    for (int r = 0; r < rounds; ++r) {
        if (!array.Job(1, {0}, "alone-" + std::to_string(r), run)) return false;
        alone.push_back(run.seconds);
        const double start = Now();
        std::vector<pid_t> pids;
        for (int c = 0; c < contents; ++c)
            pids.push_back(array.StartJob(
                c + 1, {c}, "together-" + std::to_string(r) + "-" + std::to_string(c)));
        bool ok = true;
        for (int c = 0; c < contents; ++c)
            ok = array.FinishJob(pids[c], "together-" + std::to_string(r) + "-" + std::to_string(c),
                                 start, run) &&
                 ok;
        if (!ok) return false;
        together.push_back(Now() - start);
    }
    const Spread one = SpreadOf(alone), all = SpreadOf(together);
    // For example, 250000 changes alone in 5 s gives 50000 entries/s; 4 contents in 8 s gives
    // 125000 entries/s, printed as 2.50 x one alone.
    const double oneRate = static_cast<double>(changes) / one.median;
    const double allRate = static_cast<double>(changes) * contents / all.median;
    printf("parallel: one content of %" PRIu64 " changes alone: %s, %.0f entries/s\n", changes,
           Text(one).c_str(), oneRate);
    printf(
        "parallel: %d contents at once: %s, %.0f entries/s combined, %.2f x one alone "
        "(%ld cores)\n",
        contents, Text(all).c_str(), allRate, allRate / oneRate, sysconf(_SC_NPROCESSORS_ONLN));
    fflush(stdout);
    return true;
}

}  // namespace

// A flag that is unknown or has no value prints the usage and exits with 2. atoi and strtoull give
// 0 for text that is not a number, which the checks below reject except for --snapshots. The
// benchmarks run in order and stop at the first failure with exit 1.
int main(int argc, char** argv) {
    int shares = 100, snapshots = 10000, contents = 4, rounds = 3;
    uint64_t changes = 10000, parallel = 250000;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--shares") == 0 && hasValue)
            shares = atoi(argv[++i]);
        else if (strcmp(argv[i], "--changes") == 0 && hasValue)
            changes = strtoull(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--snapshots") == 0 && hasValue)
            snapshots = atoi(argv[++i]);
        else if (strcmp(argv[i], "--contents") == 0 && hasValue)
            contents = atoi(argv[++i]);
        else if (strcmp(argv[i], "--parallel") == 0 && hasValue)
            parallel = strtoull(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--rounds") == 0 && hasValue)
            rounds = atoi(argv[++i]);
        else {
            fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    if (shares <= 0 || changes == 0 || snapshots < 0 || contents <= 0 || parallel == 0 ||
        rounds <= 0) {
        fprintf(stderr, "%s", kUsage);
        return 2;
    }
    // Installed before DatabaseCost runs host code that can log.
    g_ptrLogWriter = boost::make_shared<bench::ErrorsToStderr>();
    // Printed at the start and the end, so timings can be read against other load on the machine.
    printf("load average at start: %.2f\n", Load());
    fflush(stdout);
    if (!Shares(shares, changes, rounds) || !FixedCosts(shares, rounds) || !DatabaseCost(100) ||
        !Snapshots(snapshots, rounds) || !Parallel(contents, parallel, rounds))
        return 1;
    printf("load average at end: %.2f\n", Load());
    return 0;
}
