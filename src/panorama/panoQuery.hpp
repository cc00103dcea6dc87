// One operational query to Panorama, shared by the inventory and the health query: the
// request, the decoding of the answer as it arrives, the error answers, and one repeat with
// a renewed key when Panorama refused the key in use. Every failure is logged here, once,
// naming the query, except a failed renewal, which the renewal logs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "panorama/panoAnswer.hpp"
#include "panorama/panoBaseRequest.hpp"
#include "panorama/panoGetTokenKey.hpp"
#include "panorama/queries.hpp"
#include "xml/decoder.hpp"

// What a query hands to the collector: its map (absent when the query delivers nothing) and
// whether the query succeeded.
template <class Map>
struct QueryResult {
    std::optional<Map> map;
    bool succeeded = false;
};

enum class QueryStatus {
    answered,        // decoded whole, no error answer; entries left out are logged
    requestFailed,   // no answer, or its body could not be read
    decodingFailed,  // `answer` holds what was decoded before the failure
    errorAnswer,     // Panorama answered with an error (a refused key among them)
};

// Sends the command of `row` with the key in place (the scrape has asked KeyRenewal::ready
// first) and decodes the answer into `answer` (an AnswerEnvelope). The row's name names the
// query in the log.
template <class Answer>
boost::asio::awaitable<QueryStatus> queryPanorama(Panorama& pano, KeyRenewal& renewal,
                                                  const QueryRow& row,
                                                  const xml::Schema<Answer>& schema,
                                                  Answer& answer) {
    const std::string_view query = row.name;
    const std::string_view cmd = row.command;
    for (bool mayRenew = true;; mayRenew = false) {
        answer = Answer();
        const std::string key = pano.panoTokenKey();
        xml::Decoder<Answer> decoder(schema, answer);
        https::BodyConsumer onBody = [&decoder](std::string_view chunk) { decoder.feed(chunk); };
        const https::Response response =
            co_await requestPan(pano, key, "op", cmd, std::move(onBody));
        if (!response.ok()) {
            pano.log.error(query, " query failed: ", response.error);
            co_return QueryStatus::requestFailed;
        }
        const auto decoded = decoder.finish();
        for (const std::string& rejected : answer.rejectedEntries) {
            pano.log.error(query, " query: ", rejected);
        }
        if (!decoded) {
            pano.log.error(
                query, " query failed: ", decodingFailure(decoded.error().text, response.status));
            co_return QueryStatus::decodingFailed;
        }
        if (answer.refusesKey() && mayRenew) {
            const RenewalOutcome outcome = co_await renewal.renew(key);
            if (outcome.renewed) continue;
            // The renewal's own record tells why no key could be obtained.
            co_return QueryStatus::errorAnswer;
        }
        if (!answer.refusesKey()) renewal.accepted(key);
        if (answer.isErrorAnswer()) {
            pano.log.error(query, " query failed: Panorama answered with an error: ",
                           answer.panoramaMessage());
            co_return QueryStatus::errorAnswer;
        }
        co_return QueryStatus::answered;
    }
}
