/*
 * Table-driven checks of content negotiation: each case feeds one header value to negotiateFormat
 * or acceptsGzip and compares the result, and contentType is checked against the exact header
 * texts.
 */
#include "metrics/negotiation.hpp"

#include <gtest/gtest.h>

namespace metrics {
namespace {

// Cases cover quality order, stable order among equal qualities, blanks around ';' and '=',
// unreadable q values and ranges naming no offered format. In the last case the sorted ranges are
// text/html (1), text/plain (0.1), protobuf (0.05); text/html names nothing, and text/plain
// without a version is taken before the protobuf range.
TEST(Negotiation, FormatFromAccept) {
    // In "protobuf delimited;q=0.1, text/plain;version=0.0.3" the text range sorts first but its
    // version names no format, so the protobuf range wins; a lone "text/plain;version=0.0.3" falls
    // through to the Text default instead.
    const struct {
        const char* accept;
        Format want;
    } cases[] = {
        {"", Format::Text},
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
         Format::ProtoDelimited},
        // Prometheus 2.42's default.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
         "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         Format::Text},
        {"application/openmetrics-text;version=1.0.0", Format::Text},
        {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
         Format::ProtoText},
        {"application/vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ; "
         "encoding = compact-text",
         Format::ProtoCompactText},
        // Higher quality wins over header order.
        {"text/plain;q=0.2, application/vnd.google.protobuf;"
         "proto=io.prometheus.client.MetricFamily;encoding=delimited",
         Format::ProtoDelimited},
        // Equal quality: the earlier range wins.
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=text;q=0.5,text/plain;q=0.5",
         Format::ProtoText},
        {"text/plain;q=0.5,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=text;q=0.5",
         Format::Text},
        // An unreadable quality counts as 0, below the default of 1.
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=text;q=high,application/vnd.google.protobuf;"
         "proto=io.prometheus.client.MetricFamily;encoding=compact-text",
         Format::ProtoCompactText},
        // Ranges that name no offered format.
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily,"
         "application/vnd.google.protobuf;encoding=delimited,"
         "application/vnd.google.protobuf;proto=other.Message;encoding=delimited,"
         "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=json,"
         "*/*,application/*",
         Format::Text},
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited;q=0.1,text/plain;version=0.0.3",
         Format::ProtoDelimited},
        {"text/plain;version=0.0.3", Format::Text},
        {"text/plain; version=0.0.4", Format::Text},
        {"text/html,text/plain;charset=utf-8;q=0.1,application/vnd.google.protobuf;"
         "proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.05",
         Format::Text},
    };
    // The streamed header names the failing case, as the table has no titles.
    for (const auto& c : cases) {
        EXPECT_EQ(negotiateFormat(c.accept), c.want) << "Accept: " << c.accept;
    }
}

// The texts are compared whole, so any change of spacing or parameter order in contentType fails
// here.
TEST(Negotiation, ContentTypes) {
    EXPECT_EQ(contentType(Format::Text), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(contentType(Format::ProtoDelimited),
              "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
              "encoding=delimited");
    EXPECT_EQ(contentType(Format::ProtoText),
              "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
              "encoding=text");
    EXPECT_EQ(contentType(Format::ProtoCompactText),
              "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
              "encoding=compact-text");
}

// Matching is exact and case-sensitive: "x-gzip", "gzipx" and "GZIP" are refused, and so is "gzip
// ;q=1", whose trimmed element neither equals "gzip" nor starts with "gzip;". The quality is
// ignored, so "gzip;q=0" still accepts.
TEST(Negotiation, GzipFromAcceptEncoding) {
    const struct {
        const char* acceptEncoding;
        bool want;
    } cases[] = {
        {"", false},
        {"gzip", true},
        {"gzip, deflate", true},
        {"deflate, gzip", true},
        {"deflate,  gzip ", true},
        {"gzip;q=0", true},
        {"gzip;q=0.5, identity", true},
        {"deflate", false},
        {"x-gzip", false},
        {"*", false},
        {"GZIP", false},
        {"Gzip", false},
        {"gzip ;q=1", false},
        {"gzipx", false},
        {"identity, br", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(acceptsGzip(c.acceptEncoding), c.want) << "Accept-Encoding: " << c.acceptEncoding;
    }
}

}  // namespace
}  // namespace metrics
