// kelo-emulator: the controller emulator as a program.
//
//   kelo-emulator --root DIR [--nodes N | --node-list 0,1,3] [--state FILE]
//                 [--log FILE] [--ready-file FILE]
//
// --root       directory the device nodes are placed under (like KAV_SYSROOT)
// --nodes      nodes 0..N-1 (default 4); --node-list names them (gaps allowed)
// --state      JSON document seeding the controller ("controller": firmwareMajor,
//              firmwareMinor, dateWord, controllerType, generation, securityState,
//              statusCode; "nodes": {"busy": [..], "denied": [..],
//              "busyWritesOnConnect": {"0": 3}, "staleOnConnect": {"0": 2}};
//              "faults": [{"kind": "silence"|"stale"|"runt"|"oversize"|
//              "size-mismatch"|"error"|"reset", "command", "service", "repeat",
//              "skip" (matching requests answered first), "count",
//              "claimedSize", "sentBytes", "errorCode", "errorLength"}];
//              further sections for the services that read Emulator::seed())
// --log        decoded packet log, one line per request
// --ready-file written (with the pid) once every node listens
// --redfish-seed     JSON file or directory of files seeding the Redfish tree
// --redfish-log      one JSON line per Redfish request (secrets masked)
// --redfish-upstream HOST:PORT forward Redfish requests to a loopback server
// --redfish-no-auth  serve Redfish requests without a session
// --redfish-agent    the "agent" section (registered, records by name) read at
//                    start and again on SIGHUP, replacing the agent's records
// --redfish-records  the agent's records ({"registered", "records": {name: ...}})
//                    rewritten whole after every request that may change them
// The state document's "redfish" section seeds the service as well.
// Prints "kelo-emulator ready" on stdout when listening; SIGTERM/SIGINT stop it.
// SIGUSR2 makes every node refuse new opens from then on (the channels open
// at that moment stay), as when other hosts' agents hold all of them.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>

#include "emu_plugins.h"
#include "emu_redfish.h"
#include "kelo_emulator.h"

namespace {

bool reseedAgent(keloemu::RedfishService& redfish, const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Json::Value section;
    Json::CharReaderBuilder b;
    std::string err;
    std::istringstream source(text.str());
    if (!in || !Json::parseFromStream(b, source, &section, &err) || !section.isObject()) {
        *error = path + ": not a JSON object " + err;
        return false;
    }
    redfish.reseedAgent(section);
    return true;
}

void usage()
{
    fprintf(stderr,
            "usage: kelo-emulator --root DIR [--nodes N | --node-list 0,1,3] [--state FILE] [--log FILE] "
            "[--ready-file FILE] [--redfish-seed PATH] [--redfish-log FILE] [--redfish-upstream HOST:PORT] "
            "[--redfish-no-auth] [--redfish-agent FILE] [--redfish-records FILE]\n");
}

bool parseList(const std::string& text, std::vector<int>* out)
{
    std::stringstream ss(text);
    std::string item;
    out->clear();
    while (std::getline(ss, item, ',')) {
        char* end = nullptr;
        long v = strtol(item.c_str(), &end, 10);
        if (item.empty() || *end || v < 0 || v > 23)
            return false;
        out->push_back(static_cast<int>(v));
    }
    return !out->empty();
}

} // namespace

int main(int argc, char** argv)
{
    keloemu::Emulator::Options opt;
    std::string stateFile, readyFile, redfishSeed, redfishLog, redfishUpstream, redfishRecords, redfishAgent;
    bool redfishNoAuth = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* dst) {
            if (i + 1 >= argc)
                return false;
            *dst = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--root" && value(&opt.root)) {
        } else if (a == "--nodes" && value(&v)) {
            char* end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            if (*end || n < 0 || n > 24) {
                usage();
                return 2;
            }
            opt.nodes.clear();
            for (int k = 0; k < n; ++k)
                opt.nodes.push_back(k);
        } else if (a == "--node-list" && value(&v)) {
            if (!parseList(v, &opt.nodes)) {
                usage();
                return 2;
            }
        } else if (a == "--state" && value(&stateFile)) {
        } else if (a == "--log" && value(&opt.logFile)) {
        } else if (a == "--ready-file" && value(&readyFile)) {
        } else if (a == "--redfish-seed" && value(&redfishSeed)) {
        } else if (a == "--redfish-log" && value(&redfishLog)) {
        } else if (a == "--redfish-upstream" && value(&redfishUpstream)) {
        } else if (a == "--redfish-records" && value(&redfishRecords)) {
        } else if (a == "--redfish-agent" && value(&redfishAgent)) {
        } else if (a == "--redfish-no-auth") {
            redfishNoAuth = true;
        } else {
            usage();
            return 2;
        }
    }
    if (opt.root.empty()) {
        usage();
        return 2;
    }
    keloemu::Emulator emu(opt);
    std::string error;
    if (!stateFile.empty() && !emu.loadState(stateFile, &error)) {
        fprintf(stderr, "kelo-emulator: %s\n", error.c_str());
        return 1;
    }
    keloemu::RedfishService& redfish = keloemu::redfishService(emu);
    redfish.applySeed(emu.seed()["redfish"]);
    if (!redfishSeed.empty() && !redfish.loadFile(redfishSeed, &error)) {
        fprintf(stderr, "kelo-emulator: %s\n", error.c_str());
        return 1;
    }
    if (!redfishLog.empty())
        redfish.setLogFile(redfishLog);
    if (!redfishAgent.empty() && !reseedAgent(redfish, redfishAgent, &error)) {
        fprintf(stderr, "kelo-emulator: %s\n", error.c_str());
        return 1;
    }
    if (!redfishRecords.empty())
        redfish.setRecordsFile(redfishRecords);
    if (redfishNoAuth)
        redfish.setAuthRequired(false);
    if (!redfishUpstream.empty()) {
        const size_t colon = redfishUpstream.rfind(':');
        const int port = colon == std::string::npos ? 0 : atoi(redfishUpstream.c_str() + colon + 1);
        if (port <= 0 || !redfish.setUpstream(redfishUpstream.substr(0, colon), port, &error)) {
            fprintf(stderr, "kelo-emulator: --redfish-upstream: %s\n",
                    error.empty() ? "HOST:PORT expected" : error.c_str());
            return 2;
        }
    }
    // The stop and reseed signals are taken in turn by the main thread
    // alone: blocked here, before the emulator's thread inherits the mask,
    // and waited for below. None can be lost to a thread that is busy, nor to
    // a sanitizer that defers an asynchronous handler.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (!emu.start(&error)) {
        fprintf(stderr, "kelo-emulator: %s\n", error.c_str());
        return 1;
    }
    if (!readyFile.empty()) {
        const std::string tmp = readyFile + ".tmp";
        std::ofstream(tmp) << getpid() << "\n";
        rename(tmp.c_str(), readyFile.c_str());
    }
    printf("kelo-emulator ready\n");
    fflush(stdout);
    for (;;) {
        const int sig = sigwaitinfo(&handled, nullptr);
        if (sig == SIGTERM || sig == SIGINT)
            break;
        if (sig == SIGUSR2) {
            for (int node : opt.nodes)
                emu.setNodeMode(node, keloemu::NodeMode::Busy);
            printf("kelo-emulator nodes taken\n");
            fflush(stdout);
        }
        if (sig == SIGHUP && !redfishAgent.empty() && !reseedAgent(redfish, redfishAgent, &error))
            fprintf(stderr, "kelo-emulator: %s\n", error.c_str());
    }
    emu.stop();
    return 0;
}
