// A stand-in for the agent's service, laid at "/opt/kav/bin/kav" under the
// seam root. It records how it was started; started with "/svc", as the
// service is, it writes the pid file and on SIGUSR1 (or SIGTERM) removes it
// and ends, each after a delay the test scripts in $KAV_FAKE_DIR (any other
// command line only waits for the signal, as a command-line run owns no pid
// file):
//   service.calls       one line per start: pid, working directory, arguments (TAB-separated)
//   service.startdelay  seconds before the pid file is written (default 0)
//   service.stopdelay   seconds from the signal to the removal and the end (default 0)
// It ends by itself after 120 s so that no test can leave it behind.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onStop(int) { g_stop = 1; }

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

double scripted(const std::string& dir, const char* name)
{
    if (dir.empty())
        return 0;
    std::ifstream in(dir + "/" + name);
    double seconds = 0;
    return (in >> seconds) && seconds > 0 ? seconds : 0;
}

// Sleeps for the given time; a signal does not cut it short.
void pauseFor(double seconds)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

int main(int argc, char** argv)
{
    struct sigaction action = {};
    action.sa_handler = &onStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    const std::string fakeDir = env("KAV_FAKE_DIR");
    if (!fakeDir.empty()) {
        char cwd[4096] = {};
        if (!::getcwd(cwd, sizeof cwd))
            cwd[0] = '\0';
        std::ofstream calls(fakeDir + "/service.calls", std::ios::app);
        calls << ::getpid() << '\t' << cwd;
        for (int i = 1; i < argc; ++i)
            calls << '\t' << argv[i];
        calls << '\n';
    }

    bool isService = false;
    for (int i = 1; i < argc; ++i)
        isService = isService || std::string(argv[i]) == "/svc";

    pauseFor(scripted(fakeDir, "service.startdelay"));
    const std::string pidFile = env("KAV_SYSROOT") + "/var/run/kavd.pid";
    if (isService) {
        std::ofstream out(pidFile, std::ios::trunc);
        out << ::getpid();
    }

    for (int tenths = 0; !g_stop && tenths < 1200; ++tenths)
        pauseFor(0.1);
    pauseFor(scripted(fakeDir, "service.stopdelay"));
    if (isService)
        std::remove(pidFile.c_str());
    return 0;
}
