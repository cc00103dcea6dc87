// The device families, as one table: each row is a family's name, help text, type, own
// labels, the optional group that switches it on, and how one device's samples are made from
// the inventory and health figures. The collector builds the descriptors, Describe and the
// samples from these rows, in their order; a new family is a new row.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collect/optionalMetrics.hpp"
#include "metrics/model.hpp"
#include "panorama/panoGetDevicesHealth.hpp"
#include "panorama/panoGetDevicesSummary.hpp"

// The label names of every device sample, in this order; a family's own labels follow them.
extern const std::array<std::string, 5> variableLabels;

// What the samples of one device are made from.
struct DeviceFacts {
    const std::string& serial;
    const Summary& device;
    const Health& figures;  // all zero when Panorama reports none for the device
};

// Where a family puts the samples of one device: the value, and the values of the family's
// own labels in the order of its row. The texts are copied, so they may be temporaries.
class FamilySamples {
  public:
    virtual void add(double value, std::initializer_list<std::string_view> ownLabels = {}) = 0;

  protected:
    ~FamilySamples() = default;
};

struct DeviceFamily {
    std::string name;
    std::string help;
    metrics::MetricType type = metrics::MetricType::Gauge;
    std::vector<std::string> ownLabels;
    // Adds the family's samples of one device: usually one, none when the device has no
    // value for it.
    void (*samples)(const DeviceFacts& facts, FamilySamples& out) = nullptr;
    // The optional group that switches the family on; none for a family always exported.
    bool OptionalMetrics::*group = nullptr;
};

// The device families in the order in which the collector describes and emits them.
std::span<const DeviceFamily> deviceFamilies();

// 1 for a connected device, 0 otherwise.
double parseOnlineStatus(bool connected);
