// The rows of the query table (queries.hpp) with their types: for each query, the map its
// answer gives and the function that asks for it. A gather runs every row side by side, in
// this order, which is the order of kQueries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <tuple>

#include "panorama/panoGetDevicesHealth.hpp"
#include "panorama/panoGetDevicesSummary.hpp"
#include "panorama/panoGetTokenKey.hpp"
#include "panorama/panorama.hpp"
#include "panorama/queries.hpp"

struct InventoryRow {
    static constexpr Query query = Query::inventory;
    using Map = InventoryMap;
    static boost::asio::awaitable<QueryResult<Map>> ask(Panorama& pano, KeyRenewal& renewal) {
        return GetDevicesSummary(pano, renewal);
    }
};

struct HealthRow {
    static constexpr Query query = Query::health;
    using Map = HealthMap;
    static boost::asio::awaitable<QueryResult<Map>> ask(Panorama& pano, KeyRenewal& renewal) {
        return GetDevicesHealth(pano, renewal);
    }
};

using QueryRows = std::tuple<InventoryRow, HealthRow>;

// The row of a query, by its index in the table.
template <std::size_t I>
using QueryRowAt = std::tuple_element_t<I, QueryRows>;

static_assert(std::tuple_size_v<QueryRows> == kQueries.size(), "a typed row for every query");
static_assert(static_cast<std::size_t>(InventoryRow::query) == 0 &&
                  static_cast<std::size_t>(HealthRow::query) == 1,
              "the typed rows stand in the order of the table");
