// Runs inside the test guest: types on a uinput source keyboard and measures,
// for each subject that relays it (or none, for the floor), the latency of
// ordinary key events, the key after a held-back Left Ctrl, the highest
// frame rate that arrives whole, and the CPU time and memory the relay uses.
//
//   bench_driver OUT_DIR KEYFILTER KEYFILTER_PIPE PASSTHROUGH_PY [NAME=KEYFILTER]... [--only=A,B]
//                [--sched-trace=NAME]
//
// Each NAME=KEYFILTER is another keyfilter build measured as a subject of its
// own (an earlier commit, say), in the same run. Two more subjects run
// keyfilter with every CPU kept busy by a hog, at normal priority and under
// SCHED_FIFO, as the service's CPUSchedulingPolicy= would set it.
//
// Writes OUT_DIR/latency-SUBJECT.txt (one latency in microseconds a line),
// OUT_DIR/modifier-SUBJECT.txt and OUT_DIR/results.tsv.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "guest_harness.h"

std::string g_keyfilter;
std::string g_source_dir;
std::string g_out_dir;
std::string g_sched_trace;

namespace {

int64_t monotonic_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t usec_of(const input_event &ev) {
    return static_cast<int64_t>(ev.input_event_sec) * 1000000 + ev.input_event_usec;
}

void sleep_until_usec(int64_t usec) {
    timespec ts{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

pid_t spawn(const std::vector<std::string> &argv, int in_fd, int out_fd) {
    pid_t pid = fork();
    if (pid == 0) {
        if (in_fd >= 0) {
            dup2(in_fd, STDIN_FILENO);
        }
        if (out_fd >= 0) {
            dup2(out_fd, STDOUT_FILENO);
        }
        for (int fd = 3; fd < 64; fd++) {
            close(fd);
        }
        std::vector<char *> args;
        for (const auto &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

// The processes of one relay, started as a chain of pipes.
struct relay {
    std::vector<pid_t> pids;

    void start_chain(const std::vector<std::vector<std::string>> &stages) {
        int in = -1;
        for (size_t i = 0; i < stages.size(); i++) {
            int fds[2] = {-1, -1};
            int out = -1;
            if (i + 1 < stages.size()) {
                if (pipe(fds) != 0) {
                    return;
                }
                out = fds[1];
            } else {
                out = open("/dev/null", O_WRONLY);
            }
            pids.push_back(spawn(stages[i], in, out));
            if (in >= 0) {
                close(in);
            }
            close(out);
            in = fds[0];
        }
    }
    ~relay() {
        for (pid_t pid : pids) {
            kill(pid, SIGTERM);
        }
        for (pid_t pid : pids) {
            waitpid(pid, nullptr, 0);
        }
    }
    // CPU time of all its processes, in microseconds.
    int64_t cpu_usec() const {
        int64_t total = 0;
        for (pid_t pid : pids) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
            long long ns = 0;
            in >> ns;
            total += ns / 1000;
        }
        return total;
    }
    // Counters of all its processes that do not move between runs: read
    // and write system calls (/proc/PID/io), context switches and CPU time.
    struct counts {
        int64_t reads = 0, writes = 0, voluntary = 0, involuntary = 0, cpu_usec = 0;
    };
    counts read_counts() const {
        counts c;
        c.cpu_usec = cpu_usec();
        for (pid_t pid : pids) {
            std::ifstream io("/proc/" + std::to_string(pid) + "/io");
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            std::string key;
            long long value = 0;
            while (io >> key >> value) {
                c.reads += key == "syscr:" ? value : 0;
                c.writes += key == "syscw:" ? value : 0;
            }
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                    c.voluntary += std::stoll(line.substr(24));
                } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                    c.involuntary += std::stoll(line.substr(27));
                }
            }
        }
        return c;
    }
    // Peak resident memory of all its processes, in KiB.
    long peak_rss_kib() const {
        long total = 0;
        for (pid_t pid : pids) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("VmHWM:", 0) == 0) {
                    total += std::stol(line.substr(6));
                }
            }
        }
        return total;
    }
};

struct subject {
    std::string name;
    // Starts the relay on the source; empty for the floor.
    std::vector<std::vector<std::string>> chain;
    bool hog = false; // every CPU kept busy while it is measured
};

// Busy loops at normal priority, one a CPU, until destroyed.
struct cpu_hog {
    std::vector<pid_t> pids;
    explicit cpu_hog(bool on) {
        for (long i = 0; on && i < sysconf(_SC_NPROCESSORS_ONLN); i++) {
            pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long spins = 0;
                for (;;) {
                    spins = spins + 1;
                }
            }
            pids.push_back(pid);
        }
    }
    ~cpu_hog() {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    cpu_hog(const cpu_hog &) = delete;
    cpu_hog &operator=(const cpu_hog &) = delete;
};

// An output node read with CLOCK_MONOTONIC timestamps, so that they compare
// with the writer's clock.
std::unique_ptr<node_reader> monotonic_reader(const std::string &node) {
    auto reader = std::make_unique<node_reader>(node);
    int clock = CLOCK_MONOTONIC;
    ioctl(reader->fd, EVIOCSCLOCKID, &clock);
    reader->clear();
    return reader;
}

constexpr int typing_keys[] = {KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I, KEY_O, KEY_P};

std::vector<input_event> output_keys(const node_reader &out) {
    std::vector<input_event> keys;
    for (const auto &ev : out.snapshot()) {
        if (ev.type == EV_KEY && ev.value != 2 && ev.code != probe_key) {
            keys.push_back(ev);
        }
    }
    return keys;
}

bool saw_syn_dropped(const node_reader &out) {
    auto events = out.snapshot();
    return std::any_of(events.begin(), events.end(), [](const input_event &ev) {
        return ev.type == EV_SYN && ev.code == SYN_DROPPED;
    });
}

// Ordinary key events, one every gap_usec: latency from just before the
// write to the output event's timestamp.
std::vector<int64_t> measure_latency(source_keyboard &kb, node_reader &out, int events,
                                     int64_t gap_usec) {
    out.clear();
    std::vector<int64_t> sent;
    int64_t next = monotonic_usec() + 10000;
    for (int i = 0; i < events; i++) {
        sleep_until_usec(next);
        next += gap_usec;
        int code = typing_keys[(i / 2) % 10];
        sent.push_back(monotonic_usec());
        kb.key(0x10 + (i / 2) % 10, code, i % 2 == 0 ? 1 : 0);
    }
    wait_until([&] { return output_keys(out).size() >= sent.size(); }, milliseconds(5000));
    auto got = output_keys(out);
    std::vector<int64_t> latency;
    for (size_t i = 0; i < std::min(got.size(), sent.size()); i++) {
        latency.push_back(usec_of(got[i]) - sent[i]);
    }
    if (got.size() != sent.size()) {
        fprintf(stderr, "latency: sent %zu key events, %zu arrived\n", sent.size(), got.size());
    }
    return latency;
}

// The key that follows a Left Ctrl press 20 ms later: its latency includes
// what the relay does for the modifier (keyfilter's 2 ms pause).
std::vector<int64_t> measure_modifier_path(source_keyboard &kb, node_reader &out, int samples) {
    out.clear();
    std::vector<int64_t> latency;
    for (int i = 0; i < samples; i++) {
        kb.key(0x1d, KEY_LEFTCTRL, 1);
        std::this_thread::sleep_for(milliseconds(20));
        size_t before = output_keys(out).size();
        int64_t t = monotonic_usec();
        kb.key(0x2e, KEY_C, 1);
        wait_until([&] { return output_keys(out).size() >= before + 2; }, milliseconds(1000));
        for (const auto &ev : output_keys(out)) {
            if (ev.code == KEY_C && ev.value == 1 && usec_of(ev) >= t) {
                latency.push_back(usec_of(ev) - t);
                break;
            }
        }
        kb.key(0x2e, KEY_C, 0);
        std::this_thread::sleep_for(milliseconds(10));
        kb.key(0x1d, KEY_LEFTCTRL, 0);
        std::this_thread::sleep_for(milliseconds(20));
    }
    return latency;
}

// Sends frames at a target rate, one a write, and sleeps between frames
// even when behind (a writer that never sleeps would measure the scheduler
// on a CPU it shares with the relay); returns the rate reached when every
// key event arrived in order with no SYN_DROPPED, or 0.
double try_rate(source_keyboard &kb, node_reader &out, double rate, int frames) {
    out.clear();
    const int batch = 1;
    const double interval_usec = 1e6 * batch / rate;
    std::vector<std::pair<int, int>> sent;
    int64_t start = monotonic_usec();
    double next = static_cast<double>(start);
    for (int i = 0; i < frames; i += batch) {
        if (static_cast<double>(monotonic_usec()) >= next) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        } else {
            sleep_until_usec(static_cast<int64_t>(next));
        }
        next += interval_usec;
        std::vector<input_event> events;
        for (int j = i; j < std::min(frames, i + batch); j++) {
            int code = typing_keys[(j / 2) % 10];
            int value = j % 2 == 0 ? 1 : 0;
            auto frame = source_keyboard::key_frame(0x10 + (j / 2) % 10, code, value);
            events.insert(events.end(), frame.begin(), frame.end());
            sent.emplace_back(code, value);
        }
        kb.write_events(events);
    }
    double reached = frames * 1e6 / static_cast<double>(monotonic_usec() - start);
    wait_until([&] { return output_keys(out).size() >= sent.size(); }, milliseconds(3000));
    std::this_thread::sleep_for(milliseconds(100));
    auto got = output_keys(out);
    bool whole = got.size() == sent.size() && !saw_syn_dropped(out);
    for (size_t i = 0; whole && i < got.size(); i++) {
        whole = got[i].code == sent[i].first && got[i].value == sent[i].second;
    }
    return whole ? reached : 0;
}

// Climbs a ladder of rates 25% apart; a rung counts as failed when it fails
// twice, so that one unlucky stall does not end the climb.
double measure_throughput(source_keyboard &kb, node_reader &out) {
    double best = 0;
    for (double rate = 800; rate <= 64000; rate *= 1.25) {
        double reached = 0;
        for (int attempt = 0; attempt < 2 && reached == 0; attempt++) {
            reached = try_rate(kb, out, rate, 2000);
            // Let the relay's queues empty before the next try.
            std::this_thread::sleep_for(milliseconds(200));
        }
        if (reached == 0) {
            break;
        }
        best = std::max(best, reached);
    }
    return best;
}

void write_samples(const std::string &path, const std::vector<int64_t> &samples) {
    std::ofstream out(path);
    for (int64_t s : samples) {
        out << s << "\n";
    }
}

struct measured {
    std::vector<int64_t> latency;
    std::vector<int64_t> modifier;
    double max_rate = 0;
    double cpu_ms_per_10k = 0;
    long peak_rss_kib = 0;
    // Per forwarded frame, counted over counted_frames frames 2 ms apart.
    double reads = 0, writes = 0, switches = 0, voluntary = 0, cpu_us = 0;
    // System calls by kind from the tracepoints ("read 3.00 write 1.00 ..."),
    // and all of them; empty and 0 without perf.
    std::string by_kind;
    double syscalls = 0;
};

constexpr int counted_frames = 4000;

// The system-call tracepoints counted by perf stat for the relay's processes
// while it runs; stop() returns each kind's count.
struct syscall_counter {
    pid_t pid = -1;
    std::string out;
    static inline const char *const kinds[] = {"read", "write", "poll", "ppoll", "select",
                                               "pselect6", "epoll_wait", "epoll_pwait",
                                               "nanosleep", "clock_nanosleep", "recvfrom",
                                               "sendto", "ioctl", "futex"};

    explicit syscall_counter(const std::vector<pid_t> &pids, const std::string &out_file)
        : out(out_file) {
        if (access("/usr/bin/perf", X_OK) != 0 || pids.empty()) {
            return;
        }
        std::string events = "raw_syscalls:sys_enter";
        for (const char *k : kinds) {
            events += std::string(",syscalls:sys_enter_") + k;
        }
        std::string list;
        for (pid_t p : pids) {
            list += (list.empty() ? "" : ",") + std::to_string(p);
        }
        pid = spawn({"/usr/bin/perf", "stat", "-x", ",", "-o", out, "-e", events, "-p", list}, -1, -1);
        std::this_thread::sleep_for(milliseconds(500)); // attached before the frames come
    }
    std::vector<std::pair<std::string, double>> stop() {
        std::vector<std::pair<std::string, double>> counts;
        if (pid < 0) {
            return counts;
        }
        kill(pid, SIGINT);
        waitpid(pid, nullptr, 0);
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            size_t c1 = line.find(',');
            size_t c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
            size_t c3 = c2 == std::string::npos ? c2 : line.find(',', c2 + 1);
            if (c3 == std::string::npos || line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) {
                continue;
            }
            std::string event = line.substr(c2 + 1, c3 - c2 - 1);
            const std::string prefix = "syscalls:sys_enter_";
            std::string kind = event.rfind(prefix, 0) == 0 ? event.substr(prefix.size()) : "all";
            counts.emplace_back(kind, std::stod(line.substr(0, c1)));
        }
        return counts;
    }
};

measured run_subject(const subject &s) {
    measured m;
    cpu_hog hog(s.hog);
    device_identity id;
    id.name = "keyfilter bench keyboard";
    source_keyboard kb(id);
    relay r;
    std::unique_ptr<node_reader> out;
    if (s.chain.empty()) {
        out = monotonic_reader(kb.node);
    } else {
        std::set<std::string> before = event_nodes();
        std::vector<std::vector<std::string>> chain = s.chain;
        for (auto &stage : chain) {
            for (auto &arg : stage) {
                if (arg == "SOURCE") {
                    arg = kb.node;
                }
            }
        }
        r.start_chain(chain);
        std::string made = wait_for_new_device(before, id.name, kb.node, milliseconds(10000));
        if (made.empty()) {
            fprintf(stderr, "%s: no output device\n", s.name.c_str());
            return m;
        }
        std::this_thread::sleep_for(milliseconds(100));
        out = monotonic_reader(made);
        if (!wait_for_grab(kb, *out, milliseconds(10000))) {
            fprintf(stderr, "%s: nothing came through\n", s.name.c_str());
            return m;
        }
        // Settle: the first events after start wake cold code paths.
        std::this_thread::sleep_for(milliseconds(300));
    }
    fprintf(stderr, "%s: latency\n", s.name.c_str());
    // --sched-trace=NAME: the scheduler's events during this subject's
    // latency phase, for finding where its slow samples come from.
    pid_t tracer = -1;
    const std::string trace_file = g_out_dir + "/sched-" + s.name + ".data";
    if (s.name == g_sched_trace) {
        tracer = spawn({"/usr/bin/perf", "sched", "record", "-a", "-o", trace_file}, -1, -1);
        std::this_thread::sleep_for(milliseconds(1000));
    }
    m.latency = measure_latency(kb, *out, 1000, 3000);
    if (tracer > 0) {
        kill(tracer, SIGINT);
        waitpid(tracer, nullptr, 0);
        write_samples(g_out_dir + "/traced-latency-" + s.name + ".txt", m.latency);
    }
    fprintf(stderr, "%s: modifier path\n", s.name.c_str());
    m.modifier = measure_modifier_path(kb, *out, 40);
    fprintf(stderr, "%s: throughput\n", s.name.c_str());
    m.max_rate = measure_throughput(kb, *out);
    if (!s.chain.empty()) {
        fprintf(stderr, "%s: cpu\n", s.name.c_str());
        int64_t cpu_before = r.cpu_usec();
        measure_latency(kb, *out, 5000, 1000);
        m.cpu_ms_per_10k = 2.0 * static_cast<double>(r.cpu_usec() - cpu_before) / 1000.0;
        m.peak_rss_kib = r.peak_rss_kib();

        // Counting: the same typing, its system calls, wake-ups and CPU per
        // frame. Counts do not move between runs where times do.
        fprintf(stderr, "%s: counts\n", s.name.c_str());
        syscall_counter perf(r.pids, "/run/tmp/perf-" + s.name + ".csv");
        const relay::counts before = r.read_counts();
        measure_latency(kb, *out, counted_frames, 2000);
        const relay::counts after = r.read_counts();
        const double frames = counted_frames;
        m.reads = static_cast<double>(after.reads - before.reads) / frames;
        m.writes = static_cast<double>(after.writes - before.writes) / frames;
        m.voluntary = static_cast<double>(after.voluntary - before.voluntary) / frames;
        m.switches = m.voluntary + static_cast<double>(after.involuntary - before.involuntary) / frames;
        m.cpu_us = static_cast<double>(after.cpu_usec - before.cpu_usec) / frames;
        for (const auto &[kind, count] : perf.stop()) {
            if (kind == "all") {
                m.syscalls = count / frames;
            } else if (count / frames >= 0.005) {
                char part[64];
                snprintf(part, sizeof part, "%s%s %.2f", m.by_kind.empty() ? "" : " ", kind.c_str(),
                         count / frames);
                m.by_kind += part;
            }
        }
    }
    return m;
}

template <typename T> T median_of(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

double percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[std::min(i, v.size() - 1)]);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s OUT_DIR KEYFILTER KEYFILTER_PIPE PASSTHROUGH_PY [NAME=KEYFILTER]...\n",
                argv[0]);
        return 2;
    }
    const std::string out_dir = argv[1];
    g_out_dir = out_dir;
    g_keyfilter = argv[2];
    const std::string pipe = argv[3];
    const std::string passthrough = argv[4];
    std::vector<subject> subjects = {
        {"floor", {}},
        {"keyfilter", {{g_keyfilter, "SOURCE"}}},
        {"keyfilter-pipe", {{"interception", "-g", "SOURCE"}, {pipe}, {"uinput", "-d", "SOURCE"}}},
        {"interception", {{"interception", "-g", "SOURCE"}, {"uinput", "-d", "SOURCE"}}},
        {"python-evdev", {{"python3", passthrough, "SOURCE"}}},
    };
    std::string only;
    for (int i = 5; i < argc; i++) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (arg.rfind("--only=", 0) == 0) {
            only = "," + arg.substr(7) + ",";
        } else if (arg.rfind("--sched-trace=", 0) == 0) {
            g_sched_trace = arg.substr(14);
        } else if (eq != std::string::npos) {
            subjects.push_back({arg.substr(0, eq), {{arg.substr(eq + 1), "SOURCE"}}});
        }
    }
    subjects.push_back({"keyfilter+hog", {{g_keyfilter, "SOURCE"}}, true});
    subjects.push_back({"keyfilter-fifo+hog", {{"chrt", "-f", "10", g_keyfilter, "SOURCE"}}, true});
    // --only=a,b,c measures only those subjects, for a quick look at one
    // question; bench/run's report wants them all.
    if (!only.empty()) {
        std::erase_if(subjects,
                      [&](const subject &s) { return only.find("," + s.name + ",") == std::string::npos; });
    }
    std::ofstream results(out_dir + "/results.tsv");
    results << "subject\tmedian_us\tp99_us\tmodifier_median_us\tmodifier_p99_us\tmax_frames_per_s"
               "\tcpu_ms_per_10k\tpeak_rss_kib\tsamples\tsyscalls_per_frame\treads_per_frame"
               "\twrites_per_frame\tswitches_per_frame\twakeups_per_frame\tcpu_us_per_frame"
               "\tby_kind\tmedian_spread_us\tp99_spread_us\n";
    // The subjects take turns, round after round, so that the guest's slow
    // moments (it is emulated) fall on all of them alike.
    const int rounds = 3;
    std::vector<std::vector<measured>> runs(subjects.size());
    for (int round = 0; round < rounds; round++) {
        for (size_t i = 0; i < subjects.size(); i++) {
            fprintf(stderr, "round %d\n", round + 1);
            runs[i].push_back(run_subject(subjects[i]));
        }
    }
    for (size_t i = 0; i < subjects.size(); i++) {
        const auto &s = subjects[i];
        measured all;
        std::vector<double> rates;
        std::vector<double> cpu;
        for (const auto &m : runs[i]) {
            all.latency.insert(all.latency.end(), m.latency.begin(), m.latency.end());
            all.modifier.insert(all.modifier.end(), m.modifier.begin(), m.modifier.end());
            rates.push_back(m.max_rate);
            cpu.push_back(m.cpu_ms_per_10k);
            all.peak_rss_kib = std::max(all.peak_rss_kib, m.peak_rss_kib);
        }
        all.max_rate = median_of(rates);
        all.cpu_ms_per_10k = median_of(cpu);
        // Counts are the same from round to round; the last round's stand.
        const measured &last = runs[i].back();
        // Times are medians over the rounds, with their spread (the lowest
        // and highest round).
        std::vector<double> round_medians, round_p99s;
        for (const auto &m : runs[i]) {
            round_medians.push_back(percentile(m.latency, 0.5));
            round_p99s.push_back(percentile(m.latency, 0.99));
        }
        auto spread = [](std::vector<double> v) {
            if (v.empty()) {
                return std::string("-");
            }
            std::sort(v.begin(), v.end());
            char text[64];
            snprintf(text, sizeof text, "%.0f-%.0f", v.front(), v.back());
            return std::string(text);
        };
        write_samples(out_dir + "/latency-" + s.name + ".txt", all.latency);
        write_samples(out_dir + "/modifier-" + s.name + ".txt", all.modifier);
        char line[1024];
        snprintf(line, sizeof line,
                 "%s\t%.0f\t%.0f\t%.0f\t%.0f\t%.0f\t%.1f\t%ld\t%zu\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f"
                 "\t%.1f\t%s\t%s\t%s\n",
                 s.name.c_str(), percentile(all.latency, 0.5), percentile(all.latency, 0.99),
                 percentile(all.modifier, 0.5), percentile(all.modifier, 0.99), all.max_rate,
                 all.cpu_ms_per_10k, all.peak_rss_kib, all.latency.size(), last.syscalls,
                 last.reads, last.writes, last.switches, last.voluntary, last.cpu_us,
                 last.by_kind.empty() ? "-" : last.by_kind.c_str(), spread(round_medians).c_str(),
                 spread(round_p99s).c_str());
        results << line << std::flush;
        fprintf(stderr, "%s", line);
    }
    return 0;
}
