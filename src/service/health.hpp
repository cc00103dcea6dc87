// /-/healthy and /-/ready, for a liveness and a readiness probe: a short plain text for GET
// and HEAD, never a request to Panorama, so that probing costs Panorama nothing.
// The listener opens only once the start has done its work (with one Panorama, the API key
// obtained; with a targets file, every target in service), so a process that answers is ready.
#pragma once

#include <string>

#include "http/handler.hpp"

// Answers GET and HEAD with 200 and `text`; any other method gets 405 with "Allow: GET, HEAD".
http::Handler newStatusHandler(std::string text);
