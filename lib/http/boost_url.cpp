// Boost.URL is used without its compiled library, which Debian does not ship: this file
// compiles it in, once for every user of the HTTP library.
#include <boost/url/src.hpp>
