#pragma once

// The field tables of the records of documents.h, for tests, fuzzers and benchmarks that run
// the two decoders side by side on the same text: the RapidJSON one of json_codec.h and the
// simdjson one of simd_decoder.h.

#include "aggregation/documents.h"
#include "aggregation/internal/json_codec.h"

namespace agg::aggregation::internal {

const RecordDesc& TableOf(const volumeInfo*);
const RecordDesc& TableOf(const FileJSON*);
const RecordDesc& TableOf(const fileChunks*);
const RecordDesc& TableOf(const VolMetadataUpdate*);
const RecordDesc& TableOf(const ScannerStatus*);
const RecordDesc& TableOf(const VolumeScanStatusUpdate*);
const RecordDesc& TableOf(const LatestFullRun*);
const RecordDesc& TableOf(const StatReponse*);

}  // namespace agg::aggregation::internal
