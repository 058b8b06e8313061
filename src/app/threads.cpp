// Thread set-up of a run: how the OpenMP runtime's idle threads wait, and how
// many threads the run uses.
//
// Idle threads of the OpenMP runtime (the BLAS threads are the same runtime's)
// spin for a while before they sleep. Between the many short parallel regions
// of an analysis a long spin keeps every processor of the team busy, and a
// thread that has lost its processor to another job holds up every barrier
// while the others spin. So, unless the user has chosen a policy, the program
// runs with a short spin, and a default run takes only the processors that
// other work leaves free.

#include <omp.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/driver.h"
#include "logger.h"
#include "numeric/team.h"

namespace {

// The runtime's setting that the program uses unless the user chose one (the
// entry is spelled out: the start-up hook can not build strings).
constexpr char kPolicyName[] = "GOMP_SPINCOUNT";
constexpr char kPolicyValue[] = "10000";
constexpr char kPolicyEntry[] = "GOMP_SPINCOUNT=10000";
// Set in the environment of the restarted program, so that it restarts no
// more and knows that the setting is its own.
constexpr char kRestartedEntry[] = "KAVRIN_WAIT_POLICY=restarted";

enum PolicyState : int {
    kNotChecked = 0,     // the start-up hook did not run (a test program)
    kUserSetting,        // OMP_WAIT_POLICY or GOMP_SPINCOUNT came with the environment
    kProgramDefault,     // restarted with the program's setting
    kRestartFailed,      // the restart failed: the runtime's own default
    kNotRestartable,     // started through the dynamic loader, or restarted without the setting
};
// Written by the start-up hook before any constructor runs; constant
// initialisation, so no constructor writes it again.
int policy_state = kNotChecked;

// The start-up hook runs before the C library is initialised: it reads the
// environment through the vector it is given and calls nothing but system
// calls and these loops.
bool starts_with(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix)
        if (*text != *prefix) return false;
    return true;
}

// Value of `name` in the environment vector `envp`, or nullptr.
const char* env_value(char** envp, const char* name)
{
    std::size_t len = 0;
    while (name[len]) ++len;
    for (char** e = envp; *e; ++e)
        if (starts_with(*e, name) && (*e)[len] == '=') return *e + len + 1;
    return nullptr;
}

bool contains(const char* text, const char* part)
{
    for (; *text; ++text)
        if (starts_with(text, part)) return true;
    return false;
}

bool same_text(const char* a, const char* b)
{
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

std::string user_policy_text()
{
    std::string text;
    for (const char* name : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}) {
        const char* value = std::getenv(name);
        if (!value) continue;
        if (!text.empty()) text += " and ";
        text += std::string(name) + "=" + value;
    }
    return text;
}

// Runnable tasks of the whole machine in the fourth field of /proc/loadavg
// ("running/total"), or -1.
int runnable_now()
{
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return -1;
    char line[256] = {0};
    const bool read = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    return read ? runnable_tasks(line) : -1;
}

}  // namespace

void restart_with_wait_policy(int /*argc*/, char** argv, char** envp)
{
    if (!argv || !argv[0] || !envp) return;
    const bool user = env_value(envp, "OMP_WAIT_POLICY") || env_value(envp, "GOMP_SPINCOUNT");
    if (env_value(envp, "KAVRIN_WAIT_POLICY")) {
        // The restarted program (never restarted twice).
        const char* value = env_value(envp, kPolicyName);
        const bool own = value && same_text(value, kPolicyValue) && !env_value(envp, "OMP_WAIT_POLICY");
        policy_state = own ? kProgramDefault : (user ? kUserSetting : kNotRestartable);
        return;
    }
    if (user) {
        policy_state = kUserSetting;
        return;
    }
    // /proc/self/exe is another program when this one was started as an
    // argument of the dynamic loader (no interpreter base then) or runs
    // inside valgrind (whose preloaded libraries name it).
    const char* preload = env_value(envp, "LD_PRELOAD");
    if (getauxval(AT_BASE) == 0 || (preload && contains(preload, "vgpreload"))) {
        policy_state = kNotRestartable;
        return;
    }
    std::size_t count = 0;
    while (envp[count]) ++count;
    const std::size_t bytes = (count + 3) * sizeof(char*);
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem != MAP_FAILED) {
        char** env = static_cast<char**>(mem);
        for (std::size_t i = 0; i < count; ++i) env[i] = envp[i];
        env[count] = const_cast<char*>(kPolicyEntry);
        env[count + 1] = const_cast<char*>(kRestartedEntry);
        env[count + 2] = nullptr;
        execve("/proc/self/exe", argv, env);
        munmap(mem, bytes);
    }
    // Could not restart: run on as started.
    policy_state = kRestartFailed;
}

std::string wait_policy_text()
{
    switch (policy_state) {
    case kProgramDefault:
        return std::string(kPolicyEntry) + " (the program's default)";
    case kRestartFailed:
        return "the OpenMP runtime's default (the program could not restart itself with " +
               std::string(kPolicyEntry) + ")";
    default: {
        const std::string user = user_policy_text();
        return user.empty() ? "the OpenMP runtime's default" : user + " (from the environment)";
    }
    }
}

int runnable_tasks(const std::string& loadavg)
{
    double l1 = 0, l5 = 0, l15 = 0;
    int running = 0, total = 0;
    if (std::sscanf(loadavg.c_str(), "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total) != 5) return -1;
    if (running < 0 || total < running) return -1;
    return running;
}

int free_processors(int online)
{
    // The middle of three looks a millisecond apart: the jobs that keep a
    // processor busy, neither a task that runs for a moment nor a moment in
    // which a busy job pauses. This process's own thread is one of them.
    int looks[3];
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        looks[k] = runnable_now();
        if (looks[k] < 0) return online;
    }
    std::sort(looks, looks + 3);
    const int others = std::max(0, looks[1] - 1);
    return std::max(0, online - others);
}

int set_threads(int requested, std::string& source)
{
    const int procs = std::max(1, omp_get_num_procs());
    int count = 0;
    if (requested > 0) {
        count = requested;
        source = ", as given by '--threads'";
    } else if (const char* env = std::getenv("OMP_NUM_THREADS"); env && *env) {
        count = omp_get_max_threads();
        source = ", as given by OMP_NUM_THREADS";
    } else {
        // What the runtime offers (all processors, or fewer when its count
        // was lowered), but no processor that other work keeps busy.
        const long online = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        const int free = free_processors(static_cast<int>(online));
        count = std::min(omp_get_max_threads(), std::max(1, free));
        source = ", the processors free of other work (" + std::to_string(free) + " of " + std::to_string(online) + ")";
    }
    // More threads than processors only slows the run, and very large
    // counts make the OpenMP runtime fail to start its team.
    if (count > procs) {
        LOG_WARNING << "'--threads' " << count << " exceeds the " << procs << " processors of this machine; the run uses "
                    << procs << ".";
        count = procs;
    }
    if (count < 1) count = 1;
    setenv("OMP_NUM_THREADS", std::to_string(count).c_str(), 1);
    kavrin_numeric::set_team_size(count);
    return count;
}

int set_threads(int requested)
{
    std::string source;
    return set_threads(requested, source);
}
