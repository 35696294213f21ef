// A whole incremental `snapscan job` (the built CLI as a child process, the
// plug-in it loads, the emulator's synthetic changelist) against the plug-in
// alone on the same changelist in the same run:
//   rate      changelist entries per second of the whole job, in each output
//             form, vs CompareSnapshots plus draining every item in process
//   memory    peak RSS of the CLI (its own, from wait4) at LARGE entries vs at
//             ENTRIES, and against a fixed ceiling
//   CPU       per entry of the CLI and of the emulator in each job
//   phases    the time per entry of loading the changelist and of delivering its
//             items, of each job (from its summary) and of the plug-in alone,
//             median and spread of the rounds, and each at the largest size
//             against the smallest
//   database  the change-event database's bytes per entry
//   first     the time to the first delivered item (plug-in alone, JSON lines)
//   progress  the time left the progress record said at half the delivery,
//             against the rest the delivery really took (changes-out nul form,
//             which runs with JSON records and progress every second)
//   disk      the disk's write rate, measured in the same run, and the time it
//             bounds each form to from its output bytes
// Every job writes its output to a file. The emulator serves pages of 1,000
// with a few percent duplicates, renames and removals; its memory is not counted.
//
//   job_bench [--entries N=1000000] [--large N=10000000 (0: none)] [--rounds R=3]
//             [--large-rounds R=3] [--sizes N:R[:plugin],N:R,...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "host/LogWriter.h"
#include "host/ManageIsilon.h"
#include "snapclient/IsilonSnapClient.h"
#include "tests/doubles/snap_client_peer.h"
#include "tests/support/arraysim_process.h"
#include "tests/support/bench_support.h"

extern char** environ;

namespace {

using bench::Load;
using bench::MicrosPerEntry;
using bench::Now;
using bench::Verdict;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
constexpr const char* kSyntheticPath = "/ifs/data/synthetic";
constexpr const char* kBaseName = "synthetic_base";
constexpr const char* kIncrName = "synthetic_new";
constexpr unsigned long kClientId = 1;

constexpr const char* kUsage =
    "usage: job_bench [--entries N] [--large N] [--rounds R] [--large-rounds R] "
    "[--sizes N:R[:plugin],...]\n";
constexpr double kRateGoal = 0.9;
constexpr double kPhaseGrowthGoal = 1.2;
constexpr double kDatabaseBytesGoal = 100;
constexpr double kTimeLeftGoal = 0.2;
constexpr double kMemoryGoalRatio = 1.2;
constexpr double kMemoryGoalMiB = 128.0;

// The output forms of a job: the CLI's arguments beyond the job's own. A form
// the CLI lacks is one more line here.
struct Form {
    const char* name;
    std::vector<std::string> args;
};

std::vector<Form> Forms(const std::string& dir) {
    return {
        {"text", {"--list-changes"}},
        {"json", {"--json"}},
        // Its stdout holds only records: the progress records are read from it.
        {"changes-out nul",
         {"--changes-out", dir + "/changes", "--changes-format", "nul", "--json"}},
        {"changes-out jsonl", {"--changes-out", dir + "/changes", "--changes-format", "jsonl"}},
    };
}

struct JobFigures {
    double seconds = 0;
    double loadSeconds = -1, deliverySeconds = -1;  // as the job's own summary says
    double firstItemSeconds = -1;                   // JSON lines: from the start
    double leftSaid = -1, leftReal = -1;            // progress at half the delivery
    double cliCpu = -1, simCpu = -1;                // seconds
    long peakRssKiB = -1;
    uint64_t outputBytes = 0;
};

// The first number after `key` from `at` on in `text`, -1 when there is none.
double NumberAfter(const std::string& text, size_t at, const char* key) {
    if (at == std::string::npos) return -1;
    const size_t found = text.find(key, at);
    return found == std::string::npos ? -1 : atof(text.c_str() + found + strlen(key));
}

// The load and delivery seconds of a job from its summary near the end of its output: the
// JSON "seconds" object, or the "times:" line of the text mode (tenths of a second). Where
// a job's time goes beyond the plug-in's own phases is then seen in every round.
void JobPhases(const std::string& path, JobFigures& figures) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return;
    const std::streamoff size = in.tellg();
    const std::streamoff tail = std::min<std::streamoff>(size, 16384);
    std::string text(static_cast<size_t>(tail), '\0');
    in.seekg(size - tail);
    if (!in.read(text.data(), tail)) return;
    size_t at = text.rfind("\"seconds\":{");
    if (at != std::string::npos) {
        figures.loadSeconds = NumberAfter(text, at, "\"load\":");
        figures.deliverySeconds = NumberAfter(text, at, "\"delivery\":");
        return;
    }
    at = text.rfind("times: ");
    figures.loadSeconds = NumberAfter(text, at, " load ");
    figures.deliverySeconds = NumberAfter(text, at, " delivery ");
}

// The plug-in alone, in one round: entries/s, CPU seconds, and the seconds of its two phases.
struct PluginFigures {
    double rate = 0, cpuSeconds = -1, loadSeconds = -1, deliverySeconds = -1;
    double firstItemSeconds = -1;
    uint64_t databaseBytes = 0;
};

// The first progress record of the delivery at or past half its items, if any:
// the time left it said, and the rest the delivery really took (from the summary).
void TimeLeftAtHalf(const std::string& path, JobFigures& figures) {
    std::ifstream in(path);
    std::string line;
    uint64_t total = 0;
    std::vector<nlohmann::json> records;
    while (std::getline(in, line)) {
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object()) continue;
        if (record.value("event", "") == "shareDone") total = record.value("items", uint64_t{0});
        if (record.value("event", "") == "progress" && record.value("phase", "") == "delivering")
            records.push_back(std::move(record));
    }
    for (const nlohmann::json& record : records) {
        if (total == 0 || record.value("items", uint64_t{0}) < total / 2) continue;
        if (!record.contains("secondsLeft") || figures.deliverySeconds < 0) return;
        figures.leftSaid = record["secondsLeft"].get<double>();
        figures.leftReal = figures.deliverySeconds - record.value("elapsed", 0.0);
        return;
    }
}

// Watches a job's output file for its first item record; the seconds from
// `start`, or -1 when the job ended first.
class FirstItemWatch {
public:
    FirstItemWatch(const std::string& path, double start) : m_path(path), m_start(start) {
        m_thread = std::thread([this] { Run(); });
    }
    ~FirstItemWatch() { Stop(); }
    double Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_seconds;
    }

private:
    void Run() {
        std::string seen;
        while (!m_stop) {
            std::ifstream in(m_path, std::ios::binary);
            if (in) {
                std::string head(65536, '\0');
                in.read(head.data(), static_cast<std::streamsize>(head.size()));
                head.resize(static_cast<size_t>(in.gcount()));
                if (head.find("\"event\":\"item\"") != std::string::npos) {
                    m_seconds = Now() - m_start;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string m_path;
    double m_start;
    std::atomic<bool> m_stop{false};
    double m_seconds = -1;
    std::thread m_thread;
};

// One size: a work directory with the CLI's configuration, state and mount
// table, and an emulator serving a synthetic changelist of n entries.
class Run {
public:
    ~Run() {
        m_sim.Stop();
        if (!m_root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_root, ignored);
        }
    }

    bool Start(uint64_t n) {
        m_entries = n;
        char pattern[] = "/tmp/snapscan-job-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return false;
        m_root = pattern;
        for (const char* sub : {"config", "log", "state", "locks", "results"})
            std::filesystem::create_directories(m_root + "/" + sub);
        // The share is "mounted" at the directory that stands for its array path, where the
        // emulator shows each snapshot's (empty) directory.
        std::filesystem::create_directories(Share());
        std::string error;
        if (!m_sim.Start(
                ARRAYSIM_PATH, m_root,
                {"--root", m_root + "/ifs", "--synthetic", std::to_string(n), "--synthetic-path",
                 kSyntheticPath, "--page-size", "1000", "--synthetic-dup-ratio", "0.02",
                 "--synthetic-rename-ratio", "0.03", "--synthetic-remove-ratio", "0.02", "--user",
                 kUser, "--password", kPassword},
                error)) {
            fprintf(stderr, "arraysim: %s\n", error.c_str());
            return false;
        }
        m_simPid = bench::FirstChildPid();
        const std::string credentials = m_root + "/config/credentials.ini";
        {
            std::ofstream out(credentials);
            out << "[client " << kClientId << "]\nfileServer = " << m_sim.Url()
                << "\nuser = " << kUser << "\npassword = " << kPassword << "\n";
        }
        chmod(credentials.c_str(), 0600);
        {
            std::ofstream mounts(m_root + "/mounts");
            mounts << "127.0.0.1:" << kSyntheticPath << " " << Share() << " nfs rw 0 0\n";
        }
        setenv("SNAPSCAN_CONFIG_DIR", (m_root + "/config").c_str(), 1);
        setenv("SNAPSCAN_LOG_DIR", (m_root + "/log").c_str(), 1);
        setenv("SNAPSCAN_STATE_DIR", (m_root + "/state").c_str(), 1);
        setenv("SNAPSCAN_LOCK_DIR", (m_root + "/locks").c_str(), 1);
        setenv("SNAPSCAN_MOUNT_TABLE", (m_root + "/mounts").c_str(), 1);
        // The full job that every incremental one chains to.
        JobFigures full;
        return Job({}, "full", full);
    }

    // One job with `extra` arguments, its output in a file; true when it exited 0.
    bool Job(const std::vector<std::string>& extra, const std::string& tag, JobFigures& figures) {
        const std::string results = m_root + "/results/" + tag;
        // The progress records of a job whose stdout holds records only.
        const bool progress =
            std::find(extra.begin(), extra.end(), "--changes-out") != extra.end() &&
            std::find(extra.begin(), extra.end(), "--json") != extra.end();
        const bool items =
            !progress && std::find(extra.begin(), extra.end(), "--json") != extra.end();
        std::vector<std::string> args = {SNAPSCAN_CLI, "--plugin", SNAPSCAN_PLUGIN, "--progress",
                                         progress ? "always" : "never"};
        if (progress) args.insert(args.end(), {"--progress-interval", "1"});
        args.insert(args.end(),
                    {"job", "--client-id", "1", "--subclient-id", "1", "--share", Share(),
                     "--results-dir", results, "--map-file", results + "/map"});
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string out = m_root + "/job.out", err = m_root + "/job.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const double sim0 = bench::CpuSeconds(m_simPid);
        {
            // The last job's output is removed, not truncated by the next one: ext4 sends
            // a file truncated and written anew to the disk when it is closed (0.5 to 0.6 s
            // at the close of 2.5 GB here), which would time the disk, not the job. A form's
            // changes files must not count in the next form's output either.
            std::error_code ignored;
            std::filesystem::remove(out, ignored);
            for (const auto& entry : std::filesystem::directory_iterator(m_root, ignored))
                if (entry.path().filename().string().rfind("changes", 0) == 0)
                    std::filesystem::remove(entry.path(), ignored);
        }
        const double start = Now();
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        std::unique_ptr<FirstItemWatch> watch;
        if (items) watch.reset(new FirstItemWatch(out, start));
        int status = -1;
        double cpu = -1;
        const bool waited = bench::WaitChild(pid, status, figures.peakRssKiB, cpu);
        figures.seconds = Now() - start;
        if (watch) figures.firstItemSeconds = watch->Stop();
        if (!waited) return false;
        figures.cliCpu = cpu;
        const double sim1 = bench::CpuSeconds(m_simPid);
        figures.simCpu = sim0 < 0 || sim1 < 0 ? -1 : sim1 - sim0;
        std::error_code ignored;
        figures.outputBytes = std::filesystem::file_size(out, ignored);
        JobPhases(out, figures);
        if (progress) TimeLeftAtHalf(out, figures);
        // The changes files count as output too: the lists, the removed list, the JSON lines.
        const std::filesystem::path outDir = std::filesystem::path(out).parent_path();
        for (const auto& entry : std::filesystem::directory_iterator(outDir, ignored))
            if (entry.path().filename().string().rfind("changes", 0) == 0)
                figures.outputBytes += entry.file_size(ignored);
        if (status != 0) {
            std::ifstream text(err);
            std::string line;
            fprintf(stderr, "job %s exited %d:\n", tag.c_str(), status);
            while (std::getline(text, line)) fprintf(stderr, "  %s\n", line.c_str());
        }
        return status == 0;
    }

    // The plug-in alone on the emulator's own snapshot pair: CompareSnapshots,
    // then every item drained. In a child process, so that this one stays
    // smaller than the CLI it measures. False on failure.
    bool PluginAlone(PluginFigures& figures) {
        int channel[2];
        if (pipe(channel) != 0) return false;
        fflush(stdout);
        const pid_t child = fork();
        if (child < 0) return false;
        if (child == 0) {
            close(channel[0]);
            PluginFigures here;
            const bool measured = PluginAloneHere(here);
            const ssize_t written = write(channel[1], &here, sizeof here);
            _exit(measured && written == static_cast<ssize_t>(sizeof here) ? 0 : 1);
        }
        close(channel[1]);
        PluginFigures got;
        const ssize_t bytes = read(channel[0], &got, sizeof got);
        close(channel[0]);
        int status = -1;
        long ignoredKiB = 0;
        double ignoredCpu = 0;
        if (!bench::WaitChild(child, status, ignoredKiB, ignoredCpu) || status != 0 ||
            bytes != static_cast<ssize_t>(sizeof got))
            return false;
        figures = got;
        return true;
    }

    const std::string& SimPid() const { return m_simPid; }
    const std::string& Root() const { return m_root; }

private:
    bool PluginAloneHere(PluginFigures& figures) {
        g_ptrLogWriter = boost::make_shared<bench::ErrorsToStderr>();
        if (!FindSnapshots()) return false;
        CIsilonSnapClient client;
        const std::string results = m_root + "/results/plugin";
        std::filesystem::create_directories(results);
        const CRwError initialized = client.Initialize(2, kClientId, 0, 1, results, "", "", 1, 0, 0,
                                                       0, ContentMapperAPIPtr());
        if (initialized.IsError()) {
            fprintf(stderr, "Initialize: %s\n", initialized.AsString().c_str());
            return false;
        }
        FileServerExportInfo share;
        share.scanPath = Share();
        share.snapshotName = kIncrName;
        share.snapshotId = m_incr;
        share.prevSnapshotName = kBaseName;
        share.prevSnapshotId = m_base;
        share.hasSnapshotPair = true;
        share.exportPath = kSyntheticPath;  // the tree whose changelist is read
        CIsilonSnapClientTest::SetShares(client, {share});
        const double cpu0 = bench::CpuSeconds("self");
        const double start = Now();
        std::function<FileServerSnapshotCompareItem()> next;
        const CRwError compared = client.CompareSnapshots(Share(), Share(), next);
        if (compared.IsError()) {
            fprintf(stderr, "CompareSnapshots: %s\n", compared.AsString().c_str());
            return false;
        }
        figures.loadSeconds = Now() - start;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(results, ignored))
            if (entry.path().filename().string().rfind("snapdiff_", 0) == 0)
                figures.databaseBytes += entry.file_size(ignored);
        uint64_t items = 0, checksum = 0;
        for (;;) {
            const FileServerSnapshotCompareItem item = next();
            if (items == 0) figures.firstItemSeconds = Now() - start;
            if (item.type == 5) break;
            if (item.type < 2 || item.type > 4) return false;
            checksum += item.path.size() + item.info.inode;
            ++items;
        }
        const double seconds = Now() - start;
        figures.deliverySeconds = seconds - figures.loadSeconds;
        figures.cpuSeconds = bench::CpuSeconds("self") - cpu0;
        if (checksum == 42) fputc(' ', stderr);
        figures.rate = static_cast<double>(m_entries) / seconds;
        return true;
    }

    std::string Share() const { return m_root + "/ifs/data/synthetic"; }

    bool FindSnapshots() {
        if (m_base != 0) return true;
        ManageIsilon array;
        array.SetFileServer(m_sim.Url());
        array.SetUser(kUser);
        array.SetPasswd(kPassword);
        std::vector<_IsilonSnapInfo> snapshots;
        if (!array.OpenConnection() || !array.GetSnapshotList(snapshots, "", "")) {
            fprintf(stderr, "cannot list the emulator's snapshots\n");
            return false;
        }
        for (const _IsilonSnapInfo& snapshot : snapshots) {
            if (snapshot.name == kBaseName) m_base = static_cast<uint64_t>(snapshot.id);
            if (snapshot.name == kIncrName) m_incr = static_cast<uint64_t>(snapshot.id);
        }
        return m_base != 0 && m_incr != 0;
    }

    uint64_t m_entries = 0;
    std::string m_root;
    ArraySimProcess m_sim;
    std::string m_simPid;
    uint64_t m_base = 0, m_incr = 0;
};

// Values of the rounds: median, lowest, highest.
struct Rounds {
    std::vector<double> values;
    void Add(double v) {
        if (v >= 0) values.push_back(v);
    }
    double Median() const {
        if (values.empty()) return -1;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double Low() const {
        return values.empty() ? -1 : *std::min_element(values.begin(), values.end());
    }
    double High() const {
        return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
    }
    // "median (low to high)" with `format` for each.
    std::string Text(const char* format = "%.3f") const {
        char a[32], b[32], c[32];
        snprintf(a, sizeof a, format, Median());
        snprintf(b, sizeof b, format, Low());
        snprintf(c, sizeof c, format, High());
        return std::string(a) + " (" + b + " to " + c + ")";
    }
};

// One source of items (the plug-in alone or a form of the job) at one size.
struct SourceFigures {
    Rounds rate;                // entries/s
    Rounds loadUs, deliveryUs;  // per entry
    Rounds cliCpuUs, simCpuUs;  // per entry
    Rounds firstItemSeconds;
    Rounds leftSaid, leftReal;  // progress at half the delivery
    long peakKiB = 0;
    uint64_t bytes = 0;
};

struct SizeFigures {
    uint64_t entries = 0;
    int rounds = 0;
    SourceFigures plugin;
    std::vector<SourceFigures> forms;
    Rounds databaseBytesPerEntry;
    double diskBytesPerSecond = -1;
};

// The disk's sequential write rate where the jobs write: 1 GiB (or less at
// small sizes) written and flushed, in MB/s; -1 on failure.
double DiskWriteRate(const std::string& dir, uint64_t bytes) {
    const std::string path = dir + "/disk-rate";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    std::vector<char> block(size_t(4) << 20, 'x');
    const double start = Now();
    uint64_t done = 0;
    while (done < bytes) {
        const ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    const bool synced = fdatasync(fd) == 0;
    const double seconds = Now() - start;
    close(fd);
    unlink(path.c_str());
    return synced && done >= bytes && seconds > 0 ? static_cast<double>(done) / seconds : -1;
}

bool Measure(uint64_t n, int rounds, bool withForms, SizeFigures& figures) {
    Run run;
    if (!run.Start(n)) return false;
    std::vector<Form> forms = Forms(run.Root());
    if (!withForms) forms.clear();
    figures.entries = n;
    figures.rounds = rounds;
    figures.forms.assign(forms.size(), SourceFigures());
    const uint64_t diskBytes =
        std::min<uint64_t>(uint64_t(1) << 30, std::max<uint64_t>(n * 100, uint64_t(256) << 20));
    if (withForms) figures.diskBytesPerSecond = DiskWriteRate(run.Root(), diskBytes);
    if (withForms)
        printf("%" PRIu64 " entries: disk write rate %.0f MB/s (%.0f MiB written and flushed)\n", n,
               figures.diskBytesPerSecond / 1e6, diskBytes / 1048576.0);
    int job = 0;
    for (int round = 0; round < rounds; ++round) {
        // The plug-in and the CLI take turns, so that neither alone profits
        // from a quiet moment of the machine.
        PluginFigures alone;
        if (!run.PluginAlone(alone)) return false;
        SourceFigures& p = figures.plugin;
        p.rate.Add(alone.rate);
        p.loadUs.Add(MicrosPerEntry(alone.loadSeconds, n));
        p.deliveryUs.Add(MicrosPerEntry(alone.deliverySeconds, n));
        p.cliCpuUs.Add(MicrosPerEntry(alone.cpuSeconds, n));
        p.firstItemSeconds.Add(alone.firstItemSeconds);
        figures.databaseBytesPerEntry.Add(static_cast<double>(alone.databaseBytes) /
                                          static_cast<double>(n));
        printf("%" PRIu64
               " entries, round %d: plug-in alone %.0f entries/s (loading %.1f s, delivery %.1f "
               "s, first item at %.1f s), CPU %.2f us/entry, database %.1f bytes/entry (load "
               "%.2f)\n",
               n, round + 1, alone.rate, alone.loadSeconds, alone.deliverySeconds,
               alone.firstItemSeconds, MicrosPerEntry(alone.cpuSeconds, n),
               static_cast<double>(alone.databaseBytes) / static_cast<double>(n), Load());
        fflush(stdout);
        for (size_t f = 0; f < forms.size(); ++f) {
            JobFigures j;
            if (!run.Job(forms[f].args, "job" + std::to_string(++job), j)) return false;
            const double rate = static_cast<double>(n) / j.seconds;
            SourceFigures& s = figures.forms[f];
            s.rate.Add(rate);
            s.loadUs.Add(MicrosPerEntry(j.loadSeconds, n));
            s.deliveryUs.Add(MicrosPerEntry(j.deliverySeconds, n));
            s.cliCpuUs.Add(MicrosPerEntry(j.cliCpu, n));
            s.simCpuUs.Add(MicrosPerEntry(j.simCpu, n));
            s.firstItemSeconds.Add(j.firstItemSeconds);
            s.leftSaid.Add(j.leftSaid);
            s.leftReal.Add(j.leftReal);
            s.peakKiB = std::max(s.peakKiB, j.peakRssKiB);
            s.bytes = j.outputBytes;
            printf("%" PRIu64
                   " entries, round %d: job %-17s %.0f entries/s (%.2f s; loading %.1f, delivery "
                   "%.1f), peak RSS %.1f MiB, CPU us/entry: CLI %.2f + emulator %.2f, output %.1f "
                   "MB",
                   n, round + 1, forms[f].name, rate, j.seconds, j.loadSeconds, j.deliverySeconds,
                   j.peakRssKiB / 1024.0, MicrosPerEntry(j.cliCpu, n), MicrosPerEntry(j.simCpu, n),
                   j.outputBytes / 1e6);
            if (j.firstItemSeconds >= 0) printf(", first item at %.1f s", j.firstItemSeconds);
            if (j.leftSaid >= 0)
                printf(", at half the delivery %.1f s said left, %.1f s took", j.leftSaid,
                       j.leftReal);
            printf(" (load %.2f)\n", Load());
            fflush(stdout);
        }
    }
    return true;
}

void PrintSize(const SizeFigures& size, const std::vector<Form>& forms) {
    const uint64_t n = size.entries;
    const SourceFigures& p = size.plugin;
    printf("== %" PRIu64 " entries, median (lowest to highest) of %d rounds ==\n", n, size.rounds);
    printf(
        "plug-in alone: %s entries/s; us/entry: loading %s, delivery %s; CPU %s us/entry; "
        "first item at %s s\n",
        p.rate.Text("%.0f").c_str(), p.loadUs.Text().c_str(), p.deliveryUs.Text().c_str(),
        p.cliCpuUs.Text("%.2f").c_str(), p.firstItemSeconds.Text("%.1f").c_str());
    const double dbBytes = size.databaseBytesPerEntry.Median();
    printf("database: %.1f bytes/entry (goal <= %.0f: %s), %.2f GB\n", dbBytes, kDatabaseBytesGoal,
           Verdict(dbBytes <= kDatabaseBytesGoal), dbBytes * static_cast<double>(n) / 1e9);
    for (size_t f = 0; f < size.forms.size(); ++f) {
        const SourceFigures& s = size.forms[f];
        const double ratio = s.rate.Median() / p.rate.Median();
        printf(
            "job %-17s %s entries/s, ratio %.2f of the plug-in alone (goal >= %.1f: %s); "
            "us/entry: loading %s, delivery %s; CPU us/entry CLI %s + emulator %s; peak RSS "
            "%.1f MiB; output %.0f bytes/entry\n",
            forms[f].name, s.rate.Text("%.0f").c_str(), ratio, kRateGoal,
            Verdict(ratio >= kRateGoal), s.loadUs.Text().c_str(), s.deliveryUs.Text().c_str(),
            s.cliCpuUs.Text("%.2f").c_str(), s.simCpuUs.Text("%.2f").c_str(), s.peakKiB / 1024.0,
            static_cast<double>(s.bytes) / static_cast<double>(n));
        if (size.diskBytesPerSecond > 0) {
            // What the disk alone allows: the output written at the measured rate.
            const double bound = static_cast<double>(s.bytes) / size.diskBytesPerSecond;
            const double seconds = static_cast<double>(n) / s.rate.Median();
            printf(
                "    disk bound: %.1f s to write %.2f GB at %.0f MB/s; the job took %.1f s, "
                "%.2f x the bound\n",
                bound, s.bytes / 1e9, size.diskBytesPerSecond / 1e6, seconds, seconds / bound);
        }
        if (s.firstItemSeconds.Median() >= 0)
            printf("    first item at %s s\n", s.firstItemSeconds.Text("%.1f").c_str());
        if (s.leftSaid.Median() >= 0) {
            const double error = s.leftSaid.Median() / s.leftReal.Median() - 1;
            printf(
                "    progress at half the delivery: %s s said left, %s s took: %+.0f %% (goal "
                "within %.0f %%: %s)\n",
                s.leftSaid.Text("%.1f").c_str(), s.leftReal.Text("%.1f").c_str(), 100 * error,
                100 * kTimeLeftGoal, Verdict(std::abs(error) <= kTimeLeftGoal));
        }
    }
}

// Each phase's time per entry at the larger size against the smaller.
void PrintGrowth(const SizeFigures& small, const SizeFigures& big, const std::vector<Form>& forms) {
    printf("== per-entry time at %" PRIu64 " against %" PRIu64 " (goal <= %.1f) ==\n", big.entries,
           small.entries, kPhaseGrowthGoal);
    auto line = [&](const char* name, const SourceFigures& a, const SourceFigures& b) {
        const double load = b.loadUs.Median() / a.loadUs.Median();
        const double delivery = b.deliveryUs.Median() / a.deliveryUs.Median();
        printf("%-22s loading %.2f (%s), delivery %.2f (%s); peak RSS %.1f against %.1f MiB\n",
               name, load, Verdict(load <= kPhaseGrowthGoal), delivery,
               Verdict(delivery <= kPhaseGrowthGoal), b.peakKiB / 1024.0, a.peakKiB / 1024.0);
    };
    line("plug-in alone", small.plugin, big.plugin);
    for (size_t f = 0; f < std::min(small.forms.size(), big.forms.size()); ++f)
        line((std::string("job ") + forms[f].name).c_str(), small.forms[f], big.forms[f]);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t entries = 1000000, large = 10000000;
    int rounds = 3, largeRounds = 3;
    struct Size {
        uint64_t entries;
        int rounds;
        bool forms;
    };
    std::vector<Size> sizes;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--entries") == 0 && hasValue)
            entries = strtoull(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--large") == 0 && hasValue)
            large = strtoull(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--rounds") == 0 && hasValue)
            rounds = atoi(argv[++i]);
        else if (strcmp(argv[i], "--large-rounds") == 0 && hasValue)
            largeRounds = atoi(argv[++i]);
        else if (strcmp(argv[i], "--sizes") == 0 && hasValue) {
            // N:R[:plugin],... : each size with its rounds, smallest first; ":plugin"
            // measures the plug-in alone (a size too large for every form's output).
            const std::string list = argv[++i];
            size_t at = 0;
            while (at < list.size()) {
                char* end = nullptr;
                const uint64_t n = strtoull(list.c_str() + at, &end, 10);
                int r = 1;
                bool withForms = true;
                if (*end == ':') r = static_cast<int>(strtol(end + 1, &end, 10));
                if (strncmp(end, ":plugin", 7) == 0) {
                    withForms = false;
                    end += 7;
                }
                if (n == 0 || r <= 0 || (*end != ',' && *end != '\0')) {
                    fprintf(stderr, "%s", kUsage);
                    return 2;
                }
                sizes.push_back({n, r, withForms});
                at = static_cast<size_t>(end - list.c_str()) + (*end == ',' ? 1 : 0);
            }
        } else {
            fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    if (sizes.empty()) {
        if (entries == 0 || rounds <= 0 || largeRounds <= 0) {
            fprintf(stderr, "%s", kUsage);
            return 2;
        }
        sizes.push_back({entries, rounds, true});
        // A round of the large changelist takes a minute and more, and its rate moves with the
        // machine as much as the small one's: rounds of its own.
        if (large > 0) sizes.push_back({large, largeRounds, true});
    }
    printf("load average at start: %.2f\n", Load());
    fflush(stdout);

    const std::vector<Form> forms = Forms("");
    std::vector<SizeFigures> measured;
    for (const Size& size : sizes) {
        measured.emplace_back();
        if (!Measure(size.entries, size.rounds, size.forms, measured.back())) return 1;
    }
    for (const SizeFigures& size : measured) PrintSize(size, forms);
    for (size_t i = 1; i < measured.size(); ++i) PrintGrowth(measured[0], measured[i], forms);
    printf("load average at end: %.2f\n", Load());
    return 0;
}
