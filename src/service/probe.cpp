/*
 * Turns a /probe request into a lookup. probeTargetName pulls the single target value out of the
 * raw query, and newProbeHandler looks that name up among the targets in service and hands the
 * request to the target it finds. refuse answers each failure along the way with 400 and the
 * reason as plain text.
 */
#include "service/probe.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "http/plain_text.hpp"
#include "http/request_target.hpp"

namespace {

// The text is taken by value so the line end can be appended, which makes every refusal body end
// with a newline.
boost::asio::awaitable<void> refuse(http::ResponseWriter& response, std::string text) {
    text += "\n";
    co_await http::answerPlainText(response, 400, text, http::kNoSniff);
}

}  // namespace

base::Result<std::string> probeTargetName(std::string_view requestTarget) {
    const auto target = http::parseRequestTarget(requestTarget);
    if (!target || !boost::urls::parse_query(target->rawQuery)) {
        return base::Error{"The query of the request cannot be read."};
    }
    // Form-encoded, as browsers and Prometheus write it: "+" is a space.
    const boost::urls::params_view params(target->rawQuery, boost::urls::encoding_opts(true));
    // count and find match the decoded key, so "targ%65t" counts as a second "target".
    const std::size_t count = params.count("target");
    if (count == 0) return base::Error{"The target parameter is missing."};
    if (count > 1) return base::Error{"The target parameter is given more than once."};
    return (*params.find("target")).value;
}

http::Handler newProbeHandler(std::shared_ptr<const ProbeTargets> targets) {
    return [targets](const http::Request& request,
                     http::ResponseWriter& response) -> boost::asio::awaitable<void> {
        const auto name = probeTargetName(request.target);
        if (!name) {
            co_await refuse(response, name.error().text);
            co_return;
        }
        const auto target = targets->find(name.value());
        if (target == nullptr) {
            co_await refuse(response,
                            "Unknown target: only the names of the targets file can be probed.");
            co_return;
        }
        co_await target->probe(request, response);
    };
}
