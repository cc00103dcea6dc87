// The second half of a gather: checks every collected sample, drops the failing ones with
// an error each, and groups and orders the rest into families ready to encode.
#pragma once

#include <vector>

#include "metrics/model.hpp"

namespace metrics {

// Validates `gathered.sinks` and fills `gathered.families`, appending one text to
// `gathered.errors` per dropped sample. Checked per sample: a descriptor that is itself
// valid, one help text and one type per family name (the first sample of a name fixes
// them), as many label values as variable labels, label values in UTF-8, and no two
// samples with the same name and label pairs. The families come out by name in byte order,
// each sample's labels by name, and the samples of a family by their label values pair by
// pair. They point into the samples' descriptors and label values, so `gathered.sinks`
// must stay as it is while the families are in use.
void assembleFamilies(Gathered& gathered);

// The families of `samples` alone, assembled as assembleFamilies does, for every scrape that
// is served from the same samples. Errors stay in the result's `errors`.
SharedFamilies assembleShared(SampleSink samples);

// Every family of a gather, its own and those of its shared blocks, by name: what an answer
// exposes, in its order.
std::vector<const Family*> familiesByName(const Gathered& gathered);

}  // namespace metrics
