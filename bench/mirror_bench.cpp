// The mirror of a share kept by `snapscan apply` against rsync, on the same
// change in the same run. Part 1: large files with 0.1 % rewritten in
// scattered ranges; apply patches the changed ranges the array reports, rsync
// (-a --inplace --no-whole-file, from the job's list) reads both sides of every
// changed file whole. Part 2: many small files with 1 % rewritten; apply
// --jobs 4 against rsync -a from the NUL list. Everything lives below one
// temporary directory on this machine's disk, removed at the end.
//
// mirror_bench [--gib G (default 4)] [--small N (default 100000)] [--dir D]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/arraysim_process.h"
#include "tests/support/bench_support.h"

// Declared so that posix_spawnp hands children this process's environment, including the
// SNAPSCAN_* variables that main sets before the first spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Load;
using bench::Now;
using bench::PrintRatio;

// Runs argv[0], looked up on PATH, with stdout going to `out` and stderr to `out`.err, both
// truncated first. It returns the exit code, or -1 if the spawn fails, the wait fails or the child
// did not exit normally; callers treat anything but 0 as failure.
int Run(const std::vector<std::string>& argv, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    // posix_spawnp wants non-const char pointers; the strings stay alive for the call because argv
    // is held by reference.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Short-circuit order matters: waitpid is never called when the spawn failed and pid is still
    // -1.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Reads the whole file as bytes; a missing file gives an empty string, since the failed stream
// just copies nothing.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Prints both captured streams of the failed command, then exits at once, so the temporary
// directory is left on disk.
void Fail(const std::string& what, const std::string& out) {
    fprintf(stderr, "mirror_bench: %s failed:\n%s%s\n", what.c_str(), Slurp(out).c_str(),
            Slurp(out + ".err").c_str());
    exit(1);
}

// Shared state for one run: `dir` roots every output file, `ifs` is the tree the simulator serves,
// and `sim` must be started before any Job or Apply call.
struct Bench {
    std::string dir;
    std::string ifs;
    ArraySimProcess sim;
    int job = 0;

    // Prepends the CLI and plugin paths fixed at build time, and turns progress off so stdout
    // carries only the JSON lines that Apply parses.
    std::vector<std::string> Cli(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {SNAPSCAN_CLI, "--plugin", SNAPSCAN_PLUGIN, "--progress", "never"});
        return args;
    }

    // A job of `share` writing its JSON lines; the snapshot's read path.
    std::string Job(const std::string& share) {
        // Each job overwrites map and changes.jsonl, so Apply and NulList always see the latest
        // job. --skip-cleanup keeps the snapshot readable for the later apply and rsync.
        ++job;
        const std::string out = dir + "/job.out";
        const std::vector<std::string> args =
            Cli({"--json", "job", "--client-id", "1", "--subclient-id", "1", "--share", share,
                 "--results-dir", dir + "/results", "--map-file", dir + "/map", "--skip-cleanup",
                 "--changes-out", dir + "/changes.jsonl", "--changes-format", "jsonl"});
        if (Run(args, out) != 0) Fail("job", out);
        const std::string map = Slurp(dir + "/map");
        const std::string prefix = "m:" + share + "/:";
        // The map is taken as "m:<share>/:<read path>" followed by two trailing characters. For
        // example, with share "/d/big" the prefix is 10 characters, so a 20-character map yields
        // the 8 characters starting at offset 10.
        return map.substr(prefix.size(), map.size() - prefix.size() - 2);
    }

    // `snapscan apply`: seconds, and the bytes it read and wrote.
    double Apply(const std::string& share, const std::string& mirror, const std::string& jobs,
                 uint64_t& read, uint64_t& written) {
        const std::string out = dir + "/apply.out";
        // The timing covers process start to exit, not just the copying.
        const double start = Now();
        if (Run(Cli({"--json", "apply", "--client-id", "1", "--subclient-id", "1", "--share", share,
                     "--to", mirror, "--changes", dir + "/changes.jsonl", "--jobs", jobs}),
                out) != 0)
            Fail("apply", out);
        const double seconds = Now() - start;
        std::istringstream lines(Slurp(out));
        std::string line;
        while (std::getline(lines, line)) {
            // Parsing without exceptions turns non-JSON lines into a discarded value, which fails
            // is_object and is skipped. The last "applied" record wins. If none appears, `read`
            // and `written` keep whatever the previous call left in them.
            const auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_object() && record.value("event", "") == "applied") {
                read = record.value("ioReadBytes", uint64_t{0});
                written = record.value("ioWrittenBytes", uint64_t{0});
            }
        }
        return seconds;
    }

    // The NUL list of the changed paths, as `--changes-format nul` writes it.
    std::string NulList(const std::string& share, const std::string& readPath) {
        std::string list;
        std::istringstream lines(Slurp(dir + "/changes.jsonl"));
        std::string line;
        while (std::getline(lines, line)) {
            // This parse throws on a malformed line, unlike the one in Apply.
            const auto record = nlohmann::json::parse(line);
            if (record.value("event", "") != "item") continue;
            std::string path = record["path"];
            // Both roots are tried in order, and the second is tested against the result of the
            // first. For example, "/snap/p/image3" with read path "/snap/p" becomes "image3" and
            // is listed as "./image3\0", relative to the rsync source.
            for (const std::string& root : {readPath + "/", share + "/"})
                if (path.rfind(root, 0) == 0) path = path.substr(root.size());
            // An empty path (the root itself) or a trailing slash marks a directory; only files go
            // in the list.
            if (path.empty() || path.back() == '/') continue;
            list += "./" + path + '\0';
        }
        const std::string file = dir + "/changes.nul";
        std::ofstream(file, std::ios::binary) << list;
        return file;
    }

    // Times the whole rsync run; a nonzero exit aborts the bench through Fail.
    double Rsync(std::vector<std::string> args) {
        args.insert(args.begin(), "rsync");
        const double start = Now();
        if (Run(args, dir + "/rsync.out") != 0) Fail("rsync", dir + "/rsync.out");
        return Now() - start;
    }
};

// Fills 8 bytes per draw, and any tail shorter than 8 bytes is left as it was. Both buffers used
// here, 1 MiB and 64 KiB, are multiples of 8.
void FillRandom(std::vector<char>& buffer, std::mt19937_64& random) {
    for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
        const uint64_t value = random();
        memcpy(&buffer[i], &value, 8);
    }
}

}  // namespace

int main(int argc, char** argv) {
    double gib = 4;
    uint64_t smallFiles = 100000;
    std::string base = fs::temp_directory_path();
    // Options are read in flag/value pairs. Unknown flags and a trailing flag without a value are
    // ignored, and atof gives 0 for text that is not a number.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--gib") == 0) gib = atof(argv[i + 1]);
        if (strcmp(argv[i], "--small") == 0) smallFiles = strtoull(argv[i + 1], nullptr, 10);
        if (strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    }
    Bench bench;
    std::string pattern = base + "/mirror-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so `pattern` then holds the created directory's name.
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        return 1;
    }
    bench.dir = pattern;
    bench.ifs = bench.dir + "/ifs";
    fs::create_directories(bench.ifs);
    std::string error;
    if (!bench.sim.Start(
            ARRAYSIM_PATH, bench.dir,
            {"--root", bench.ifs, "--user", "backup", "--password", "pw", "--release", "v8.2.2.0"},
            error)) {
        fprintf(stderr, "mirror_bench: arraysim: %s\n", error.c_str());
        return 1;
    }
    const std::string config = bench.dir + "/config";
    fs::create_directories(config);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its permissions are narrowed below.
    std::ofstream(config + "/credentials.ini")
        << "[client 1]\nfileServer = http://127.0.0.1:" << bench.sim.Port()
        << "\nuser = backup\npassword = pw\nchangedRegions = 1\n";
    fs::permissions(config + "/credentials.ini", fs::perms(0600));
    std::ofstream(config + "/settings.ini")
        << "[~FileSystemAgent]\nIsilonChangeListGenerationWaitTime = 600\n";
    const std::string big = bench.ifs + "/big";
    const std::string small = bench.ifs + "/small";
    // Maps both exports onto the local directories under `ifs`; the variables below point the CLI
    // at these files, and children inherit them through Run.
    std::ofstream(bench.dir + "/mounts") << "127.0.0.1:/ifs/big " << big << " nfs rw 0 0\n"
                                         << "127.0.0.1:/ifs/small " << small << " nfs rw 0 0\n";
    setenv("SNAPSCAN_CONFIG_DIR", config.c_str(), 1);
    setenv("SNAPSCAN_LOG_DIR", (bench.dir + "/log").c_str(), 1);
    setenv("SNAPSCAN_STATE_DIR", (bench.dir + "/state").c_str(), 1);
    setenv("SNAPSCAN_LOCK_DIR", (bench.dir + "/locks").c_str(), 1);
    setenv("SNAPSCAN_MOUNT_TABLE", (bench.dir + "/mounts").c_str(), 1);
    // A fixed seed makes the file contents and the rewritten ranges the same on every run.
    std::mt19937_64 random(20261213);

    // Part 1: large files, 0.1 % rewritten in scattered 64 KiB ranges.
    constexpr int kBigFiles = 8;
    constexpr uint64_t kRange = 64 << 10;
    // Each file gets an equal share of the total, rounded down to a multiple of 64 KiB. For
    // example, 4 GiB over 8 files gives 512 MiB each, while --gib 0.001 gives 134217 bytes,
    // rounded down to 131072.
    const uint64_t fileSize =
        static_cast<uint64_t>(gib * (1ULL << 30) / kBigFiles) / kRange * kRange;
    fs::create_directories(big);
    std::vector<char> block(1 << 20);
    for (int f = 0; f < kBigFiles; ++f) {
        const int fd = open((big + "/image" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
        // The last write can be shorter than the block, since fileSize need not be a multiple of 1
        // MiB.
        for (uint64_t at = 0; at < fileSize; at += block.size()) {
            FillRandom(block, random);
            if (write(fd, block.data(), std::min<uint64_t>(block.size(), fileSize - at)) < 0) {
                perror("write");
                return 1;
            }
        }
        close(fd);
    }
    printf("mirror_bench: %d files of %.2f GiB (%.2f GiB), load %.2f\n", kBigFiles,
           fileSize / double(1ULL << 30), kBigFiles * fileSize / double(1ULL << 30), Load());
    std::string readPath = bench.Job(big);
    uint64_t read = 0;
    uint64_t written = 0;
    const std::string mirrorApply = bench.dir + "/mirror-apply";
    const std::string mirrorRsync = bench.dir + "/mirror-rsync";
    fs::create_directories(mirrorApply);
    // This first job, apply and rsync give both mirrors a full baseline. Their timings are
    // discarded; only the incremental pass below is compared.
    bench.Apply(big, mirrorApply, "1", read, written);
    bench.Rsync({"-a", readPath + "/", mirrorRsync + "/"});
    // This is 0.1 % of the total, counted in whole ranges: 4 GiB gives 4294967 bytes, and 4294967
    // / 65536 truncates to 65 ranges.
    const uint64_t ranges = kBigFiles * fileSize / 1000 / kRange;
    std::vector<char> range(kRange);
    for (uint64_t i = 0; i < ranges; ++i) {
        const int f = static_cast<int>(random() % kBigFiles);
        // The offset is one of fileSize/kRange aligned slots, so a range always ends within the
        // file.
        const uint64_t at = random() % (fileSize / kRange) * kRange;
        FillRandom(range, random);
        const int fd = open((big + "/image" + std::to_string(f)).c_str(), O_WRONLY);
        if (pwrite(fd, range.data(), kRange, static_cast<off_t>(at)) < 0) perror("pwrite");
        close(fd);
    }
    const uint64_t changed = ranges * kRange;  // at most: two ranges may meet
    // Each job takes its own snapshot, so the read path is read again before it is used.
    readPath = bench.Job(big);
    const double applySeconds = bench.Apply(big, mirrorApply, "1", read, written);
    const std::string list = bench.NulList(big, readPath);
    const double rsyncSeconds =
        bench.Rsync({"-a", "--inplace", "--no-whole-file", "--from0", "--files-from=" + list,
                     readPath + "/", mirrorRsync + "/"});
    printf("large files: %llu bytes rewritten in %llu ranges of 64 KiB\n",
           static_cast<unsigned long long>(changed), static_cast<unsigned long long>(ranges));
    printf("  apply: %.2f s, read %llu bytes, wrote %llu bytes\n", applySeconds,
           static_cast<unsigned long long>(read), static_cast<unsigned long long>(written));
    printf("  rsync -a --inplace --no-whole-file: %.2f s\n", rsyncSeconds);
    PrintRatio("read/changed", double(read), double(changed), 1.2, false);
    PrintRatio("written/changed", double(written), double(changed), 1.2, false);
    PrintRatio("rsync/apply", rsyncSeconds, applySeconds, 20);
    // Part 1's data is removed so Part 2 starts from empty mirrors; rsync recreates its
    // destination directory itself.
    fs::remove_all(mirrorApply);
    fs::remove_all(mirrorRsync);
    fs::remove_all(big);

    // Part 2: many small files, 1 % rewritten.
    std::vector<std::string> names;
    // Files are spread over up to 1000 directories. Directory i is created while i < 1000, before
    // any file with i % 1000 == i needs it. Each file holds 1000 copies of one letter.
    for (uint64_t i = 0; i < smallFiles; ++i) {
        const std::string sub = small + "/d" + std::to_string(i % 1000);
        if (i < 1000) fs::create_directories(sub);
        names.push_back(sub + "/f" + std::to_string(i));
        std::ofstream(names.back()) << std::string(1000, static_cast<char>('a' + i % 26));
    }
    readPath = bench.Job(small);
    fs::create_directories(mirrorApply);
    bench.Apply(small, mirrorApply, "4", read, written);
    bench.Rsync({"-a", readPath + "/", mirrorRsync + "/"});
    // Indices are drawn with replacement, so at most 1 % of the files actually change. The new
    // content has the same length but a different byte, 'Z'.
    for (uint64_t i = 0; i < smallFiles / 100; ++i)
        std::ofstream(names[random() % names.size()]) << std::string(1000, 'Z');
    readPath = bench.Job(small);
    const double smallApply = bench.Apply(small, mirrorApply, "4", read, written);
    const std::string smallList = bench.NulList(small, readPath);
    const double smallRsync = bench.Rsync(
        {"-a", "--from0", "--files-from=" + smallList, readPath + "/", mirrorRsync + "/"});
    printf("small files: %llu files, 1 %% rewritten\n",
           static_cast<unsigned long long>(smallFiles));
    printf("  apply --jobs 4: %.2f s; rsync -a --files-from: %.2f s\n", smallApply, smallRsync);
    PrintRatio("rsync/apply", smallRsync, smallApply, 1);
    // The simulator is stopped before its root directory is removed.
    bench.sim.Stop();
    fs::remove_all(bench.dir);
    return 0;
}
