#include "commands/check.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_to_completion.hpp"
#include "metrics/families.hpp"

namespace {

using Families = std::vector<const metrics::Family*>;

const metrics::Family* findFamily(const Families& families, std::string_view name) {
    for (const metrics::Family* family : families) {
        if (family->name == name) return family;
    }
    return nullptr;
}

std::string_view labelValue(const metrics::Metric& metric, std::string_view name) {
    for (const auto& label : metric.labels) {
        if (label.name == name) return label.value;
    }
    return {};
}

// The value of the sample of `family` whose label "query" is `query`.
std::optional<double> queryFigure(const Families& families, std::string_view family,
                                  std::string_view query) {
    const metrics::Family* found = findFamily(families, family);
    if (found == nullptr) return std::nullopt;
    for (const auto& metric : found->metrics) {
        if (labelValue(metric, "query") == query) return metric.value;
    }
    return std::nullopt;
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", value);
    return text;
}

// Days until the first certificate of the PEM file `path` expires (negative once it has),
// or nothing when it cannot be read; the start has already accepted the file.
std::optional<int> daysUntilExpiry(const std::string& path) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"),
                                                         &BIO_free);
    if (!file) return std::nullopt;
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!certificate) return std::nullopt;
    int days = 0;
    int secondsLeft = 0;
    if (ASN1_TIME_diff(&days, &secondsLeft, nullptr, X509_get0_notAfter(certificate.get())) != 1) {
        return std::nullopt;
    }
    // A certificate that expired earlier today is expired, not good for zero days.
    if (days == 0 && secondsLeft < 0) return -1;
    return days;
}

}  // namespace

int runCheck(metrics::Registry& registry, const std::string& panoHost,
             const http::ServerOptions& options, std::ostream& out) {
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

    std::size_t found = 0;
    std::size_t connected = 0;
    if (const auto* online = findFamily(families, "panos_device_online")) {
        found = online->metrics.size();
        for (const auto& metric : online->metrics) connected += metric.value == 1 ? 1 : 0;
    }
    out << "Devices:   " << found << " found, " << connected << " connected\n";

    out << "Queries:  ";
    for (const std::string_view query : {"inventory", "health"}) {
        const auto success = queryFigure(families, "panos_exporter_query_success", query);
        const auto duration = queryFigure(families, "panos_exporter_query_duration_seconds", query);
        out << ' ' << query << ' ' << (duration ? seconds(*duration) : "-");
        if (success != 1.0) {
            out << " (failed)";
            passed = false;
            warnings.push_back("the " + std::string(query) +
                               " query failed: its reason is in the log above");
        }
        out << (query == "inventory" ? "," : "\n");
    }

    std::size_t series = 0;
    for (const metrics::Family* family : families) series += family->metrics.size();
    out << "Export:    " << families.size() << " families, " << series << " series per scrape\n";
    for (const auto& error : gathered.errors) {
        passed = false;
        warnings.push_back("a scrape would fail: " + error);
    }

    if (passed && found == 0) warnings.emplace_back("Panorama reports no managed devices");
    if (options.security.tls) {
        const std::string& certificate = options.security.tls->certFile;
        if (const auto days = daysUntilExpiry(certificate)) {
            if (*days < 0) {
                warnings.push_back("the endpoint's certificate " + certificate + " has expired");
            } else if (*days < kCertificateWarningDays) {
                warnings.push_back("the endpoint's certificate " + certificate + " expires in " +
                                   std::to_string(*days) + " days");
            }
        }
    }

    for (const auto& warning : warnings) out << "Warning:   " << warning << '\n';
    out << (passed ? "Check passed: the exporter would start and serve these metrics.\n"
                   : "Check failed.\n")
        << std::flush;
    return passed ? 0 : 1;
}
