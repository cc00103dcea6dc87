// The queries that every gather sends to Panorama, as one table: the name that records,
// labels and the check use, and the operational command. Each row's answer has its record
// and decoder beside the others (panoGetDevicesSummary, panoGetDevicesHealth); the order of
// the rows is the order of their samples.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

enum class Query : std::size_t { inventory = 0, health = 1 };

struct QueryRow {
    Query query;
    std::string_view name;
    std::string_view command;
};

inline constexpr std::array<QueryRow, 2> kQueries{{
    {Query::inventory, "inventory", "<show><devices><all></all></devices></show>"},
    {Query::health, "health",
     "<show><monitoring><health><device><all></all></device></health></monitoring></show>"},
}};

constexpr const QueryRow& queryRow(Query query) {
    return kQueries[static_cast<std::size_t>(query)];
}
