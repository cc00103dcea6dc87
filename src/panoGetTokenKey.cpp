#include "panoGetTokenKey.hpp"

#include "https/client.hpp"
#include "log/log.hpp"
#include "panoBaseRequest.hpp"
#include "xml/decoder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>

namespace {

struct KeyAnswer {
    std::string status;
    std::string key;
};

const xml::Schema<KeyAnswer>& keyAnswerSchema() {
    static const xml::Schema<KeyAnswer> schema(
        "response", xml::Fields<KeyAnswer>()
                        .attribute("status", &KeyAnswer::status)
                        .field({"result", "key"}, &KeyAnswer::key));
    return schema;
}

// Sends the key request on an event loop of its own: start-up runs before any other work.
https::Response fetchKeyAnswer(const std::string& url, xml::Decoder<KeyAnswer>& decoder) {
    boost::asio::io_context ioc;
    https::Response response;
    boost::asio::co_spawn(
        ioc, https::sharedClient().get(url, [&](std::string_view chunk) { decoder.feed(chunk); }),
        [&](std::exception_ptr failure, https::Response outcome) {
            if (failure) std::rethrow_exception(failure);
            response = std::move(outcome);
        });
    ioc.run();
    return response;
}

}  // namespace

std::string GetTokenKey(const std::string& host, const std::string& user,
                        const std::string& password) {
    KeyAnswer answer;
    xml::Decoder<KeyAnswer> decoder(keyAnswerSchema(), answer);
    const https::Response response = fetchKeyAnswer(keygenUrl(host, user, password), decoder);

    switch (response.failure) {
        case https::Response::Failure::Request:
            console::fatal(response.error);
            // Without a key the service cannot work; at level disable the record above is
            // silent and returns, so end here all the same.
            std::_Exit(1);
        case https::Response::Failure::BodyRead:
            // At level disable the part of the body that arrived is decoded as usual.
            console::fatal(response.error);
            break;
        case https::Response::Failure::None:
            break;
    }
    if (auto decoded = decoder.finish(); !decoded) console::fatal(decoded.error());
    return answer.key;
}
