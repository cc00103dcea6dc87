/*
 * Runs the --check modes. One mode gathers a single registry once and reports devices, query
 * timings, series counts, gather errors and certificate expiry. The other probes chosen targets
 * from a targets file, one session and registry per target. Both read their findings back from the
 * gathered families, by family name and by the "query" label. Target checks run as
 * kTargetsCheckedAtOnce coroutines that pull from a shared index on one thread. Certificates of
 * passed targets are then read on that many threads, and the failures are mapped to exit statuses.
 */
#include "commands/check.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/printable.hpp"
#include "base/run_to_completion.hpp"
#include "collect/collector.hpp"
#include "https/server_certificate.hpp"
#include "metrics/families.hpp"
#include "metrics/handler.hpp"
#include "panorama/panoramaHost.hpp"
#include "service/exitStatus.hpp"
#include "service/probeTargets.hpp"
#include "session/panoramaSession.hpp"

namespace {

using Families = std::vector<const metrics::Family*>;

// Linear search by name; returns nullptr when no sample of that family was gathered.
const metrics::Family* findFamily(const Families& families, std::string_view name) {
    for (const metrics::Family* family : families) {
        if (family->name == name) return family;
    }
    return nullptr;
}

// Returns an empty view when the label is missing; the view points into metric and is valid only
// while metric is.
std::string_view labelValue(const metrics::Metric& metric, std::string_view name) {
    for (const auto& label : metric.labels) {
        if (label.name == name) return label.value;
    }
    return {};
}

// The value of the sample of `family` whose label "query" is `query`.
std::optional<double> queryFigure(const Families& families, std::string_view family,
                                  std::string_view query) {
    // A missing family and a missing query label both give nothing, and callers then see a failure
    // because nothing never equals 1.0.
    const metrics::Family* found = findFamily(families, family);
    if (found == nullptr) return std::nullopt;
    for (const auto& metric : found->metrics) {
        if (labelValue(metric, "query") == query) return metric.value;
    }
    return std::nullopt;
}

struct DeviceCounts {
    std::size_t found = 0;
    std::size_t connected = 0;
};

DeviceCounts deviceCounts(const Families& families) {
    DeviceCounts counts;
    // found counts every online sample and connected counts those equal to 1; with no online
    // family both stay 0.
    if (const auto* online = findFamily(families, "panos_device_online")) {
        counts.found = online->metrics.size();
        for (const auto& metric : online->metrics) counts.connected += metric.value == 1 ? 1 : 0;
    }
    return counts;
}

std::string seconds(double value) {
    char text[32];
    // 0.125 prints as "0.125 s".
    std::snprintf(text, sizeof text, "%.3f s", value);
    return text;
}

// Days until the first certificate that `pem` holds expires (negative once it has), or nothing
// when there is none.
std::optional<int> daysUntilExpiry(BIO* pem) {
    // Only the first certificate in the stream is read; the unique_ptr frees it on every return
    // path.
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(pem, nullptr, nullptr, nullptr), &X509_free);
    if (!certificate) return std::nullopt;
    int days = 0;
    int secondsLeft = 0;
    // A null start time makes ASN1_TIME_diff measure from now to notAfter; 1 means success. days
    // holds whole days and secondsLeft the remainder, with the same sign: 3 hours left gives days
    // 0 and secondsLeft 10800.
    if (ASN1_TIME_diff(&days, &secondsLeft, nullptr, X509_get0_notAfter(certificate.get())) != 1) {
        return std::nullopt;
    }
    // A certificate that expired earlier today is expired, not good for zero days.
    if (days == 0 && secondsLeft < 0) return -1;
    return days;
}

// The same for the PEM file `path`; the start has already accepted the file.
std::optional<int> fileDaysUntilExpiry(const std::string& path) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"),
                                                         &BIO_free);
    if (!file) return std::nullopt;
    return daysUntilExpiry(file.get());
}

// The warning for a certificate that has `days` left, if it is due: "<what> has expired" or
// "<what> expires in N days".
std::optional<std::string> expiryWarning(const std::string& what, int days) {
    // Anything below the threshold warns: 1 gives "… expires in 1 day", 0 gives "… expires in 0
    // days", and kCertificateWarningDays or more gives nothing.
    if (days < 0) return what + " has expired";
    if (days < kCertificateWarningDays) {
        return what + " expires in " + std::to_string(days) + (days == 1 ? " day" : " days");
    }
    return std::nullopt;
}

// The warning about the certificate that the Panorama at `host` presents: due to expire, or
// not to be read at all.
std::optional<std::string> panoramaCertificateWarning(const std::string& host,
                                                      const https::ClientOptions& client) {
    // A failed fetch becomes a warning, not a check failure; the text of the error is kept.
    const base::Result<std::string> pem = https::serverCertificate(urlHost(host), client);
    if (!pem) return "Panorama's certificate could not be read: " + pem.error().text;
    const std::unique_ptr<BIO, decltype(&BIO_free)> memory(
        BIO_new_mem_buf(pem.value().data(), static_cast<int>(pem.value().size())), &BIO_free);
    const std::optional<int> days = memory ? daysUntilExpiry(memory.get()) : std::nullopt;
    if (!days) return "Panorama's certificate could not be read";
    return expiryWarning("Panorama's certificate", *days);
}

// Counts the series as the samples over all families, the same count each scrape would export.
std::size_t seriesCount(const Families& families) {
    std::size_t series = 0;
    for (const metrics::Family* family : families) series += family->metrics.size();
    return series;
}

}  // namespace

int runCheck(metrics::Registry& registry, const std::string& panoHost,
             const http::ServerOptions& options, const https::ClientOptions& client,
             std::ostream& out) {
    // runToCompletion drives the gather coroutine to its end; a gather that ends early fails the
    // check with status 1 before anything else prints.
    const base::Result<metrics::Gathered> ran = base::runToCompletion(registry.Gather());
    if (!ran) {
        out << "Check failed: the scrape ended early: " << ran.error().text << '\n' << std::flush;
        return 1;
    }
    const metrics::Gathered& gathered = ran.value();
    const Families families = metrics::familiesByName(gathered);
    std::vector<std::string> warnings;
    bool passed = true;

    out << "Panorama:  " << panoHost << " accepted the credentials and gave an API key\n";

    const auto [found, connected] = deviceCounts(families);
    out << "Devices:   " << found << " found, " << connected << " connected\n";

    out << "Queries:  ";
    for (const QueryRow& row : kQueries) {
        const std::string_view query = row.name;
        // A missing success figure counts as a failure, and a missing duration prints as "-".
        const auto success = queryFigure(families, "panos_exporter_query_success", query);
        const auto duration = queryFigure(families, "panos_exporter_query_duration_seconds", query);
        out << ' ' << query << ' ' << (duration ? seconds(*duration) : "-");
        if (success != 1.0) {
            out << " (failed)";
            passed = false;
            warnings.push_back("the " + std::string(query) +
                               " query failed: its reason is in the log above");
        }
        // The address test spots the last row, so the queries come out comma-separated on one line
        // with a newline after the last.
        out << (&row == &kQueries.back() ? "\n" : ",");
    }

    out << "Export:    " << families.size() << " families, " << seriesCount(families)
        << " series per scrape\n";
    // Each gather error fails the check, because a real scrape would report the same error.
    for (const auto& error : gathered.errors) {
        passed = false;
        warnings.push_back("a scrape would fail: " + error);
    }

    // No devices is only a warning, and only when everything else passed, since a failed query
    // also leaves zero devices.
    if (passed && found == 0) warnings.emplace_back("Panorama reports no managed devices");
    if (options.security.tls) {
        const std::string& certificate = options.security.tls->certFile;
        // The endpoint's certificate is checked only when TLS is configured; a file that yields no
        // certificate is skipped with no warning.
        if (const auto days = fileDaysUntilExpiry(certificate)) {
            if (auto warning = expiryWarning("the endpoint's certificate " + certificate, *days)) {
                warnings.push_back(std::move(*warning));
            }
        }
    }
    // Panorama's certificate is read whether or not the check has passed so far.
    if (auto warning = panoramaCertificateWarning(panoHost, client)) {
        warnings.push_back(std::move(*warning));
    }

    for (const auto& warning : warnings) out << "Warning:   " << warning << '\n';
    out << (passed ? "Check passed: the exporter would start and serve these metrics.\n"
                   : "Check failed.\n")
        << std::flush;
    return passed ? 0 : 1;
}

namespace {

// One target's check. Its Panorama and registry live until every check has ended: the last
// steps of a gather may still run on them just after its answers have come.
struct TargetCheck {
    // Points into the caller's target list, which must outlive the checks.
    const targets::Target* target = nullptr;
    std::shared_ptr<PanoramaSession> session;
    metrics::Registry registry;
    // A probe's handler, never called: its own families count among the series of a probe.
    http::Handler handler;
    std::string outcome;  // what the target's line says after its name and host
    std::optional<std::string> certificateWarning;  // about its Panorama's certificate
    // Stays false on every early return; only a check that reaches the end of checkTarget passes.
    bool passed = false;
    // Set only from a key failure that reports refused credentials; it chooses the run's exit
    // status.
    bool credentialsRefused = false;
};

// Asks one target for a key, then both queries as one probe would.
boost::asio::awaitable<void> checkTarget(TargetCheck& check, const https::ClientOptions& client,
                                         const OptionalMetrics& optional) {
    const targets::Target& target = *check.target;
    // Made as serving makes it, so its records name the target as a probe's do.
    check.session = openSession(targetSessionSettings(target, client));
    // The key comes first: on failure no collector is registered and the check ends here.
    const std::optional<KeyFailure> keyFailure = co_await check.session->obtainKey();
    if (keyFailure) {
        check.outcome = "failed: " + keyFailure->text;
        check.credentialsRefused = keyFailure->credentialsRefused;
        co_return;
    }
    // The collector is built on this target's own session, so its samples reach only this target's
    // registry.
    check.registry.MustRegister(newPanosCollector(check.session, targetOptional(target, optional)));
    check.handler = metrics::newHandler(check.registry);
    const metrics::Gathered gathered = co_await check.registry.Gather();
    const Families families = metrics::familiesByName(gathered);
    std::vector<std::string> failures;
    std::string timings;
    for (const QueryRow& row : kQueries) {
        const std::string_view query = row.name;
        const auto success = queryFigure(families, "panos_exporter_query_success", query);
        const auto duration = queryFigure(families, "panos_exporter_query_duration_seconds", query);
        // A missing success figure counts as failed, as in runCheck.
        if (success != 1.0) failures.push_back("the " + std::string(query) + " query failed");
        timings += (timings.empty() ? "" : ", ") + std::string(query) + " " +
                   (duration ? seconds(*duration) : "-");
    }
    for (const auto& error : gathered.errors) failures.push_back("a probe would fail: " + error);
    if (!failures.empty()) {
        // Failures are joined with "; ", for example "failed: the health query failed; a probe
        // would fail: X (the records above say why)".
        check.outcome = "failed: ";
        for (std::size_t i = 0; i < failures.size(); ++i) {
            check.outcome += (i == 0 ? "" : "; ") + failures[i];
        }
        check.outcome += " (the records above say why)";
        co_return;
    }
    const auto [found, connected] = deviceCounts(families);
    // For example "12 devices found, 10 connected, 150 series per probe (" followed by the
    // per-query timings and ")".
    check.outcome = std::to_string(found) + " devices found, " + std::to_string(connected) +
                    " connected, " + std::to_string(seriesCount(families)) + " series per probe (" +
                    timings + ")";
    check.passed = true;
}

// Takes the next target not yet asked until none is left; the checks share one thread, so
// `next` needs no lock. A check that throws fails its own target only.
boost::asio::awaitable<void> checkInTurn(std::deque<TargetCheck>& checks, std::size_t& next,
                                         const https::ClientOptions& client,
                                         const OptionalMetrics& optional) {
    while (next < checks.size()) {
        // The index is read and raised with no suspension in between, so on one thread no two
        // turns take the same target.
        TargetCheck& check = checks[next++];
        // Catching here keeps one throwing check from ending its turn, so the remaining targets
        // are still checked.
        try {
            co_await checkTarget(check, client, optional);
        } catch (const std::exception& e) {
            check.outcome = std::string("failed: the check ended early: ") + e.what();
            check.passed = false;
        }
    }
}

// Checks every target, kTargetsCheckedAtOnce at a time.
boost::asio::awaitable<void> checkAll(std::deque<TargetCheck>& checks,
                                      const https::ClientOptions& client,
                                      const OptionalMetrics& optional) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::size_t next = 0;
    using Turn = decltype(boost::asio::co_spawn(
        executor, checkInTurn(checks, next, client, optional), boost::asio::deferred));
    std::vector<Turn> turns;
    // With 3 targets and a limit of 8 this starts 3 turns; with 20 targets it starts 8, and each
    // turn keeps taking targets until none are left.
    for (std::size_t i = 0; i < std::min(checks.size(), kTargetsCheckedAtOnce); ++i) {
        turns.push_back(boost::asio::co_spawn(executor, checkInTurn(checks, next, client, optional),
                                              boost::asio::deferred));
    }
    // wait_for_all returns only when every turn has ended.
    auto all =
        boost::asio::experimental::make_parallel_group(std::move(turns))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    co_await std::move(all);
}

// Reads the certificate of each passed target's Panorama, kTargetsCheckedAtOnce at a time. Each
// read is one blocking handshake, so it runs on threads of its own, after the probes.
void readCertificates(std::deque<TargetCheck>& checks, const https::ClientOptions& client) {
    // Atomic because these workers are real threads, unlike the coroutine turns that share next in
    // checkAll.
    std::atomic<std::size_t> next{0};
    const auto work = [&checks, &client, &next] {
        // next++ hands out each index once, and a worker stops once its index passes the end.
        for (std::size_t i = next++; i < checks.size(); i = next++) {
            TargetCheck& check = checks[i];
            // A failed target gets no certificate read, so it never has a certificate warning.
            if (!check.passed) continue;
            check.certificateWarning = panoramaCertificateWarning(
                check.target->host, targetSessionSettings(*check.target, client).client);
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < std::min(checks.size(), kTargetsCheckedAtOnce); ++i) {
        workers.emplace_back(work);
    }
    // Every worker is joined before returning, so the caller reads the warnings only after all
    // writes have ended.
    for (std::thread& worker : workers) worker.join();
}

}  // namespace

int runTargetsCheck(const std::vector<targets::Target>& list,
                    const std::optional<std::string>& only, const https::ClientOptions& client,
                    const OptionalMetrics& optional, const std::string& targetsFile,
                    std::ostream& out, std::ostream& errors) {
    std::deque<TargetCheck> checks;
    for (const targets::Target& target : list) {
        // With no name every target is checked, otherwise only those with that name; a deque keeps
        // earlier elements in place as more are added.
        if (!only || target.name == *only) checks.emplace_back().target = &target;
    }
    if (checks.empty()) {
        // The error names the requested target, lists every name in the file and ends with the
        // usage status.
        errors << "panos_device_exporter: --check " << base::escapeControls(*only)
               << ": the targets file " << targetsFile
               << " has no target of that name (its targets:";
        for (const targets::Target& target : list) errors << ' ' << target.name;
        errors << ")\n" << std::flush;
        return exitStatus::kUsage;
    }
    out << "Targets:   " << list.size() << " in " << targetsFile << "; asking " << checks.size()
        << ", " << std::min(checks.size(), kTargetsCheckedAtOnce) << " at a time\n"
        << std::flush;

    // An error from the run as a whole, not from one target, ends with kMayPass.
    if (const auto ran = base::runToCompletion(checkAll(checks, client, optional)); !ran) {
        out << "Check failed: the check ended early: " << ran.error().text << '\n' << std::flush;
        return exitStatus::kMayPass;
    }

    // Runs only after every probe has ended, so the blocking handshakes never hold up the shared
    // coroutine thread.
    readCertificates(checks, client);

    std::size_t failed = 0;
    bool credentialsRefused = false;
    // Lines follow the order of the targets file, not the order in which the checks finished.
    for (const TargetCheck& check : checks) {
        out << "Target " << check.target->name << " (" << check.target->host
            << "): " << check.outcome << '\n';
        failed += check.passed ? 0 : 1;
        credentialsRefused = credentialsRefused || check.credentialsRefused;
    }
    for (const TargetCheck& check : checks) {
        if (check.certificateWarning) {
            out << "Warning:   target " << check.target->name << ": " << *check.certificateWarning
                << '\n';
        }
    }
    if (failed == 0) {
        out << "Check passed: every target asked answered with its devices.\n" << std::flush;
        return 0;
    }
    out << "Check failed: " << failed << " of " << checks.size() << " targets did not pass.\n"
        << std::flush;
    // If any target's credentials were refused, the failure gets the configuration status;
    // otherwise it gets kMayPass.
    return credentialsRefused ? exitStatus::kConfiguration : exitStatus::kMayPass;
}
