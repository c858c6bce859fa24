/*
 * Turns a run's list of results into text for people and for CI systems. The counting function is
 * the common base: the JSON and JUnit builders each call it on the same list, so their totals
 * agree with the printed summary when that is made from the same results. The builders only return
 * strings and touch no file. The two write functions at the end build the whole text first, then
 * pass it to one helper that replaces the target file. No state is kept between calls.
 */
#include "validator/Report.h"

#include <cstdio>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "host/lib/AtomicOutputFile.h"

namespace MirlValidate {

namespace {

// Works byte by byte in one pass, so an ampersand it has just written is never escaped again:
// a<b&c becomes a&lt;b&amp;c. Both quote characters are covered because the result also goes
// inside attribute values. Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
std::string xmlEscaped(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // XML 1.0 has no way to write most control characters at all.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += '?';
            else
                out += char(c);
        }
    }
    return out;
}

// The constructor stands inside the try because opening the output can throw as well as committing
// it. `error` is set only on failure.
bool writeFile(const std::string &path, const std::string &text, std::string &error) {
    try {
        MirlHost::AtomicOutputFile out(path);
        std::fwrite(text.data(), 1, text.size(), out.stream());
        out.commit();
    } catch (const MirlHost::OutputFileError &e) {
        error = e.what();
        return false;
    }
    return true;
}

} // namespace

// Each result adds to exactly one of passed, failed, skipped and warnings, so these four sum to
// the number of results. Crashes, timeouts and out-of-memory results add to failed and to their
// own counter: one Failed and one Crashed give failed 2, crashed 1.
Counts countResults(const std::vector<Result> &results) {
    Counts c;
    for (const Result &r : results) {
        switch (r.outcome.status) {
        case Status::Passed:
            ++c.passed;
            break;
        case Status::Failed:
            ++c.failed;
            break;
        case Status::Crashed:
            ++c.failed;
            ++c.crashed;
            break;
        case Status::Timeout:
            ++c.failed;
            ++c.timeouts;
            break;
        case Status::Skipped:
            ++c.skipped;
            break;
        case Status::Warning:
            ++c.warnings;
            break;
        case Status::OutOfMemory:
            ++c.failed;
            ++c.outOfMemory;
            break;
        }
    }
    return c;
}

std::string resultLine(const Result &r) {
    // Names of eight letters or more ("OUT OF MEMORY") still get their space.
    char status[24];
    // Pads short names so that test names line up: "FAILED" is followed by two spaces.
    std::snprintf(status, sizeof status, "%-7s ", statusName(r.outcome.status));
    std::string line = status + r.test;
    if (!r.plugin.empty()) line += " [" + r.plugin + "]";
    // A passed test's reason is left out even when it has one.
    if (r.outcome.status != Status::Passed && !r.outcome.reason.empty())
        line += ": " + r.outcome.reason;
    return line;
}

std::string summaryLine(const Counts &c) {
    return std::to_string(c.passed) + " passed, " + std::to_string(c.failed) + " failed, " +
           std::to_string(c.skipped) + " skipped, " + std::to_string(c.warnings) + " warnings";
}

std::string jsonReport(const RunInfo &info, const std::vector<Result> &results) {
    nlohmann::json j;
    j["library"] = info.library;
    j["seed"] = info.seed;
    j["strictness"] = info.strictness;
    nlohmann::json list = nlohmann::json::array();
    for (const Result &r : results) {
        nlohmann::json e;
        e["name"] = r.test;
        // A library test has no plugin and gets JSON null, not an empty string.
        e["plugin"] = r.plugin.empty() ? nlohmann::json() : nlohmann::json(r.plugin);
        e["status"] = statusName(r.outcome.status);
        e["reason"] = r.outcome.reason;
        e["warnings"] = r.outcome.warnings;
        e["seconds"] = r.seconds;
        list.push_back(e);
    }
    j["results"] = list;
    const Counts c = countResults(results);
    j["summary"] = {{"passed", c.passed},          {"failed", c.failed},   {"crashed", c.crashed},
                    {"timeouts", c.timeouts},      {"skipped", c.skipped}, {"warnings", c.warnings},
                    {"outOfMemory", c.outOfMemory}};
    // With the replace handler, invalid UTF-8 in a reason or path becomes a replacement character;
    // the default handler would throw and lose the report.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string junitReport(const RunInfo &info, const std::vector<Result> &results) {
    const Counts c = countResults(results);
    double total = 0;
    for (const Result &r : results) total += r.seconds;
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    char head[512];
    // Only numbers go through the fixed buffer; the library path, whose length is unbounded, is
    // appended to the string below. JUnit separates failures from errors, so the three special
    // kinds are subtracted from failed: failed 5 with one crash, one timeout and one out-of-memory
    // gives failures 2, errors 3.
    std::snprintf(head, sizeof head,
                  "<testsuites>\n<testsuite name=\"mirl-validate\" tests=\"%zu\" failures=\"%d\" "
                  "errors=\"%d\" skipped=\"%d\" time=\"%.3f\">\n",
                  results.size(), c.failed - c.crashed - c.timeouts - c.outOfMemory,
                  c.crashed + c.timeouts + c.outOfMemory, c.skipped, total);
    x += head;
    x += "<properties><property name=\"library\" value=\"" + xmlEscaped(info.library) +
         "\"/><property name=\"seed\" value=\"" + std::to_string(info.seed) +
         "\"/><property name=\"strictness\" value=\"" + std::to_string(info.strictness) +
         "\"/></properties>\n";
    for (const Result &r : results) {
        char time[32];
        std::snprintf(time, sizeof time, "%.3f", r.seconds);
        x += "<testcase classname=\"" + xmlEscaped(r.plugin.empty() ? "library" : r.plugin) +
             "\" name=\"" + xmlEscaped(r.test) + "\" time=\"" + time + "\"";
        const std::string reason = xmlEscaped(r.outcome.reason);
        const char *status = statusName(r.outcome.status);
        switch (r.outcome.status) {
        case Status::Passed:
            x += "/>\n";
            // The element has just closed itself, so this skips the closing tag after the switch.
            continue;
        case Status::Failed:
            x += "><failure message=\"" + reason + "\" type=\"" + status + "\"/>";
            break;
        case Status::Crashed:
        case Status::Timeout:
        case Status::OutOfMemory:
            x += "><error message=\"" + reason + "\" type=\"" + status + "\"/>";
            break;
        case Status::Skipped:
            x += "><skipped message=\"" + reason + "\"/>";
            break;
        case Status::Warning:
            // JUnit's counters have no place for warnings, so such a test counts only in tests and
            // carries its reason as output text.
            x += "><system-out>WARNING: " + reason + "</system-out>";
            break;
        }
        x += "</testcase>\n";
    }
    x += "</testsuite>\n</testsuites>\n";
    return x;
}

bool writeJson(const std::string &path, const RunInfo &info, const std::vector<Result> &results,
               std::string &error) {
    return writeFile(path, jsonReport(info, results), error);
}

bool writeJunit(const std::string &path, const RunInfo &info, const std::vector<Result> &results,
                std::string &error) {
    return writeFile(path, junitReport(info, results), error);
}

} // namespace MirlValidate
