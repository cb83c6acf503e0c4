// The fake update manager: a real program standing in for the maker's update
// manager in tests and the demo. It speaks the agent's side of the contract
// only: "-v", the argument forms, the key line on standard input, the
// encrypted input file (AES-128-CBC through mbed TLS, not the agent's code),
// the execution-details file per progress step, the combined report and a
// scripted exit code. See tests/fakes/README.md.
#include <json/json.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Returned for everything refused before a run starts: an unknown argument, no input file, a bad
// key, bad cipher text or a malformed line. A plan sets its own codes through "exit".
const int kBadParameter = 254;

// An unset variable and an empty one both give an empty string; main() calls getenv itself where
// the difference counts.
std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Joined without a separator, so hostPath has to begin with a slash: "/tmp/r" and "/var/log/dak"
// give "/tmp/r/var/log/dak". With KAV_SYSROOT unset the path is the host's own.
std::string rooted(const std::string& hostPath)
{
    return env("KAV_SYSROOT") + hostPath;
}

// False means the file could not be opened, and out is then unchanged. An empty file is a success
// with empty text.
bool readFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Creates each level in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading
// slash, and an empty path makes nothing. Results are ignored because a level that exists already
// reports an error too.
void makeDirs(const std::string& path)
{
    for (std::size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            ::mkdir(path.substr(0, i).c_str(), 0700);
}

// Written whole: readers never see half a file.
void writeWhole(const std::string& path, const std::string& content)
{
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // replaces the old file in one step.
    const std::string tmp = path + ".part";
    {
        // The inner block closes and thereby flushes the stream before the rename; otherwise the
        // final name could appear with its content still in the buffer.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::rename(tmp.c_str(), path.c_str());
}

// Microseconds since the epoch and the process id, so that processes started at the same moment
// still get different file names.
std::string stamp()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "_"
        + std::to_string(::getpid());
}

std::string sha256Hex(const std::string& text)
{
    unsigned char digest[32];
    // The last argument, 0, selects SHA-256 rather than SHA-224, which fits the 32-byte buffer.
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, 0);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first: the byte 0xa7 gives "a7", so the result has 64 characters.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Takes both letter cases and gives -1 for anything else. That the key has to be in small letters
// is checked separately in main().
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The whole text has to be hex digits in pairs, so even one closing newline is refused. "4a"
// becomes 4 * 16 + 10 = 74. Empty text succeeds with no bytes; decryptInput() then refuses it by
// its size. After a failure out may hold the bytes read so far.
bool fromHex(const std::string& text, std::vector<unsigned char>& out)
{
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

// The agent's block form: 16 bytes of the fill value f, the text, f bytes of f.
bool decryptInput(const std::vector<unsigned char>& key, const std::vector<unsigned char>& cipher, std::string& plain)
{
    // The key is fixed at 128 bits, CBC works on whole 16-byte blocks, and the first block is
    // needed for the fill value.
    if (key.size() != 16 || cipher.size() < 16 || cipher.size() % 16 != 0)
        return false;
    std::vector<unsigned char> bytes(cipher.size());
    // A writable copy, because the CBC call updates the vector as it goes.
    unsigned char iv[16] = {};
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // The && skips decryption when the key setup fails, and the context is released in either case
    // before the result is looked at.
    const bool ok = mbedtls_aes_setkey_dec(&ctx, key.data(), 128) == 0
        && mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_DECRYPT, cipher.size(), iv, cipher.data(), bytes.data()) == 0;
    mbedtls_aes_free(&ctx);
    if (!ok)
        return false;
    // A text of 20 bytes has fill 12: 16 + 20 + 12 = 48. A text of 32 bytes has fill 0 and nothing
    // after it, so 15 is the largest value possible.
    const unsigned char fill = bytes[0];
    // The size test keeps the tail from reaching into the first block: a single block with fill 3
    // would need 19 bytes. Without it the range copied at the end would finish before it starts.
    if (fill > 15 || cipher.size() < 16u + fill)
        return false;
    // This also catches a wrong key, whose decryption practically never gives 16 equal bytes.
    for (int i = 0; i < 16; ++i)
        if (bytes[i] != fill)
            return false;
    for (std::size_t i = bytes.size() - fill; i < bytes.size(); ++i)
        if (bytes[i] != fill)
            return false;
    plain.assign(bytes.begin() + 16, bytes.end() - fill);
    return true;
}

// A closing newline is kept as an empty last entry: "A=1\n" gives "A=1" and "", while "A=1" gives
// one entry. The recorded lines thus show which of the two the agent sent. Empty text gives no
// entries.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    if (!text.empty() && text.back() == '\n')
        lines.push_back(std::string());
    return lines;
}

// Accepts an empty line, the two section marks, or KEY=value with a key of capitals and
// underscores. The value may be empty or hold further equals signs; "A1=x" fails for the digit in
// its key.
bool lineForm(const std::string& line)
{
    if (line.empty() || line == "[TARGETS]" || line == "[END]")
        return true;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    for (std::size_t i = 0; i < eq; ++i)
        if (!((line[i] >= 'A' && line[i] <= 'Z') || line[i] == '_'))
            return false;
    // Covers the value as well, so a tab or a carriage return is refused. The cast keeps bytes
    // from 0x80 up, as in UTF-8 text, from counting as negative where char is signed.
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// The equals sign is part of the comparison, so asking for "REPORT" does not find "REPORTDIR=...".
// The first match wins; a missing key and an empty value both give an empty string.
std::string lineValue(const std::vector<std::string>& lines, const std::string& key)
{
    for (const std::string& l : lines)
        if (l.compare(0, key.size() + 1, key + "=") == 0)
            return l.substr(key.size() + 1);
    return std::string();
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& l : lines)
        if (l == line)
            return true;
    return false;
}

// A missing or unreadable plan gives an empty object, so callers get their defaults: the standard
// version text, no progress steps and exit code 0.
Json::Value scenario()
{
    Json::Value root(Json::objectValue);
    std::string text;
    if (readFile(env("KAV_FAKE_DIR") + "/dak.json", text)) {
        Json::CharReaderBuilder b;
        std::string errors;
        std::istringstream in(text);
        // A failed parse may have filled root in part, so it is replaced by an empty object.
        if (!Json::parseFromStream(b, in, &root, &errors))
            root = Json::Value(Json::objectValue);
    }
    return root;
}

void record(const Json::Value& call)
{
    const std::string dir = env("KAV_FAKE_DIR");
    if (dir.empty())
        return;
    Json::StreamWriterBuilder w;
    // Without indentation each call takes exactly one line, which lets a reader of the appended
    // file take it line by line.
    w["indentation"] = "";
    std::ofstream out(dir + "/dak.calls", std::ios::app);
    out << Json::writeString(w, call) << "\n";
}

std::string executionDetails(const Json::Value& step)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<executiondetails>";
    // Each section appears only if the step names it, and "args" counts only together with "node".
    // An empty step gives just the outer element.
    if (step.isMember("node")) {
        xml += "<noderesults><node><status_code>" + step["node"].asString() + "</status_code>";
        if (step.isMember("args"))
            xml += "<status_args>" + step["args"].asString() + "</status_args>";
        xml += "</node></noderesults>";
    }
    if (step.isMember("baseline"))
        xml += "<baselineresults><baseline><status_code>" + step["baseline"].asString()
            + "</status_code></baseline></baselineresults>";
    return xml + "</executiondetails>\n";
}

// The stage report of a plan that names the applicable packages: those of
// them present in the source folder, in plan order, names echoed exactly; a
// package named "kav-..." is the agent's own ("Updexa Tools"). The plan's
// "failedDependencies" (names, or {"filename", "reason"}) and
// "signatureFailures" (names) make the failed-dependency section.
std::string applicableReport(const Json::Value& run, const std::string& folder)
{
    std::string needs;
    // run is const, so asking for a missing member gives a null value and the loop runs zero
    // times; nothing is added to the plan.
    for (const Json::Value& entry : run["applicable"]) {
        const std::string name = entry.asString();
        struct stat st;
        // A name with a slash could lead out of the source folder, so only bare names are looked
        // up.
        const bool bare = !name.empty() && name.find('/') == std::string::npos;
        if (!bare || ::stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const bool agent = name.compare(0, 4, "kav-") == 0;
        needs += "<component><filename>" + name + "</filename><name>" + (agent ? "Updexa Tools" : "Component " + name)
            + "</name><version>1.0</version><installedversion></installedversion>"
              "<reboot_required>No</reboot_required><typeofcomponent>Firmware</typeofcomponent></component>";
    }
    std::string failed;
    // Used for both lists, with all entries going into one section. Unlike the applicable
    // packages, these names are not looked up in the folder.
    const auto failedEntry = [&failed](const std::string& name, const std::string& reason) {
        failed += "<component><filename>" + name + "</filename><name>Component " + name
            + "</name><version>1.0</version><failed_dependencies_list><failed_dependency>" + reason
            + "</failed_dependency></failed_dependencies_list></component>";
    };
    for (const Json::Value& entry : run["failedDependencies"])
        failedEntry(entry.isObject() ? entry["filename"].asString() : entry.asString(),
                    entry.isObject() ? entry.get("reason", "dependency missing").asString() : "dependency missing");
    for (const Json::Value& entry : run["signatureFailures"])
        failedEntry(entry.asString(), "Signature validation failed on this component.Please download it from "
                                      "downloads.norv.example again");
    // The flag and the section both depend on whether failed is empty, so they cannot contradict
    // each other.
    return "<?xml version=\"1.0\"?>\n<report><updatetobeappliedreport><system><needs_install>" + needs
        + "</needs_install><has_failed_dependencies>" + (failed.empty() ? "false" : "true")
        + "</has_failed_dependencies><has_omitted_components>false</has_omitted_components></system>"
          "</updatetobeappliedreport>"
        + (failed.empty() ? std::string() : "<faileddependencyreport><system>" + failed + "</system></faileddependencyreport>")
        + "</report>\n";
}

// The way out for refused calls: the call is recorded with its "error" and exit code before main()
// returns.
int finish(Json::Value& call, int code)
{
    call["exit"] = code;
    record(call);
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argv[0];
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
    // taken.
    const std::string base = program.substr(program.find_last_of('/') + 1);
    // The name the program was started under selects the DAK or the NORVDAK file names and folders
    // further down.
    const bool debranded = base.compare(0, 4, "dak_") == 0;
    const Json::Value plan = scenario();

    // Only as the sole argument; next to others "-v" is refused as unknown. This path reads no
    // standard input and records no call.
    if (argc == 2 && std::string(argv[1]) == "-v") {
        std::cout << plan.get("versionOutput", "Updexa Manager 8.1.0").asString() << std::endl;
        return plan.get("versionExit", 0).asInt();
    }

    Json::Value call(Json::objectValue);
    call["program"] = base;
    call["pid"] = static_cast<Json::Int64>(::getpid());
    Json::Value args(Json::arrayValue);
    for (int i = 1; i < argc; ++i)
        args.append(argv[i]);
    call["args"] = args;
    char cwd[4096] = {};
    call["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
    // getenv tells an unset variable from an empty one: "root" lists only those that are set, an
    // empty one as an empty string.
    for (const char* name : {"DAK_ROOT", "NORVDAK_ROOT"})
        if (std::getenv(name))
            call["root"][name] = env(name);

    // Arguments: TPM word, run-kind word, then "-inputfileenc" and the file.
    std::string inputFile;
    bool overrideDb = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the file, once. A second "-inputfileenc", or one at the end
        // with nothing after it, falls through to the last branch and is refused. Order and
        // repetition of the other words are not checked.
        if (a == "-inputfileenc" && i + 1 < argc && inputFile.empty()) {
            inputFile = argv[++i];
        } else if (a == "-overridedb") {
            overrideDb = true;
        } else if (a != "-tpmbypass" && a != "-ignore_tpm" && a != "-ignore_warnings") {
            call["error"] = "bad argument " + a;
            return finish(call, kBadParameter);
        }
    }
    if (inputFile.empty()) {
        call["error"] = "no input file";
        return finish(call, kBadParameter);
    }

    std::string keyLine;
    std::getline(std::cin, keyLine);
    // Only the length and the form of the key are recorded, never the key itself.
    call["keyLength"] = static_cast<int>(keyLine.size());
    // Starts false for an empty line, which would otherwise pass a loop that checks nothing.
    bool lowerHex = !keyLine.empty();
    for (char c : keyLine)
        lowerHex = lowerHex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    call["keyForm"] = lowerHex ? "lowerhex" : "other";
    std::vector<unsigned char> key;
    std::vector<unsigned char> cipher;
    std::string cipherText;
    std::string plain;
    // 32 digits make the 16 bytes decryptInput() expects.
    if (keyLine.size() != 32 || !lowerHex || !fromHex(keyLine, key)) {
        call["error"] = "bad key";
        return finish(call, kBadParameter);
    }
    // The order matters: each step fills the input of the next, and || stops at the first failure.
    if (!readFile(inputFile, cipherText) || !fromHex(cipherText, cipher) || !decryptInput(key, cipher, plain)) {
        call["error"] = "bad cipher";
        return finish(call, kBadParameter);
    }
    const std::vector<std::string> lines = splitLines(plain);
    Json::Value decoded(Json::arrayValue);
    for (const std::string& l : lines) {
        // The password goes into the record only as a hash, which a test can still compare. 14 is
        // the length of "KELO_PASSWORD=".
        if (l.compare(0, 14, "KELO_PASSWORD=") == 0)
            decoded.append("KELO_PASSWORD=sha256:" + sha256Hex(l.substr(14)));
        else
            decoded.append(l);
    }
    // Stored before the form is checked, so a call refused for a bad line still shows its lines.
    call["lines"] = decoded;
    for (const std::string& l : lines) {
        if (!lineForm(l)) {
            call["error"] = "bad line";
            return finish(call, kBadParameter);
        }
    }

    // Without DRYRUN=YES the run is a Deploy, whether or not "-overridedb" was given; with it,
    // that argument makes the difference between Stage and Verify.
    const std::string kind = !hasLine(lines, "DRYRUN=YES") ? "Deploy" : (overrideDb ? "Stage" : "Verify");
    call["kind"] = kind;
    const Json::Value run = plan.get(kind, Json::Value(Json::objectValue));

    // Progress: one new execution-details file, rewritten per step.
    const std::string logDir = rooted("/var/log/dak");
    makeDirs(logDir);
    // The name is settled once before the loop, so all steps rewrite the same file.
    const std::string details =
        logDir + "/" + run.get("detailsName", "DAK_Execution_Details_" + stamp() + ".xml").asString();
    std::this_thread::sleep_for(std::chrono::milliseconds(run.get("startMs", 0).asInt()));
    const int stepMs = run.get("stepMs", 0).asInt();
    for (const Json::Value& step : run["steps"]) {
        writeWhole(details, executionDetails(step));
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    // Replaces the content of the last step in the same file with text taken from the plan as it
    // is.
    if (run.isMember("executionDetails"))
        writeWhole(details, run["executionDetails"].asString());
    if (run.isMember("installDetails")) {
        const std::string folder = rooted(debranded ? "/var/log/dak/localhost" : "/var/norv/log/localhost");
        makeDirs(folder);
        writeWhole(folder + (debranded ? "/DAK_InstallDetails.xml" : "/NORVDAK_InstallDetails.xml"),
                   run["installDetails"].asString());
    }

    // If a plan has both members, "report" is used as it stands and "applicable" is ignored.
    if (run.isMember("report") || run.isMember("applicable")) {
        // The temporary folder is placed under KAV_SYSROOT, while REPORTDIR is used exactly as the
        // agent sent it.
        std::string dir = run.get("reportToTemp", false).asBool() ? rooted("/tmp/NORVDAK/localhost")
                                                                    : lineValue(lines, "REPORTDIR");
        makeDirs(dir);
        const std::string name = run.get("reportName", std::string(debranded ? "DAK" : "NORVDAK")
                                                            + "_Combined_Report_" + stamp() + ".xml")
                                     .asString();
        writeWhole(dir + "/" + name, run.isMember("report") ? run["report"].asString()
                                                            : applicableReport(run, lineValue(lines, "SOURCEPATH")));
    }

    const int code = run.get("exit", 0).asInt();
    call["exit"] = code;
    // Recorded before the hang and the signal, since a process killed there could no longer do it.
    // The recorded exit code is the planned one even if a signal ends the process.
    record(call);
    if (run.isMember("hangSeconds"))
        std::this_thread::sleep_for(std::chrono::seconds(run["hangSeconds"].asInt()));
    if (run.isMember("signal"))
        std::raise(run["signal"].asInt());
    return code;
}
