#pragma once

// Decoding of the usual text through simdjson's On-Demand parser, following the same record
// tables as the RapidJSON decoder of json_codec.h.

#include <string_view>

#include "aggregation/internal/json_codec.h"

namespace agg::aggregation::internal {

// Decodes the JSON object `json` into `record` (described by `desc`, zero values on entry) when
// the text is in a form this decoder is sure to read as DecodeRecord does: any valid JSON
// whose values have the types their fields expect, integers within their fields' ranges, and
// numbers with a fraction or an exponent only where both parsers round them alike. Anything
// else (every error, a float where an integer is expected, invalid UTF-8, odd numbers, very
// deep ignored values, texts over 1 MiB) returns false without a verdict: `record` must then be
// discarded and the text decoded again with DecodeRecord, which also words the errors. When it
// returns true, `record` holds exactly what DecodeRecord would have given.
bool TryDecodeRecordSimd(std::string_view json, const RecordDesc& desc, void* record);

// The same for a text after which `readable - json.size()` more bytes may be read, whatever
// their content (a std::string's capacity past its size, as Kafka's delivered values keep). With
// at least SIMDJSON_PADDING (64) of them the text is parsed where it lies, without a copy.
bool TryDecodeRecordSimd(std::string_view json, std::size_t readable, const RecordDesc& desc,
                         void* record);

}  // namespace agg::aggregation::internal
