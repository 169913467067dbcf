// Fuzzes one decoder, chosen when the program is built. Any input must end in a record or an
// error: never a crash, a hang or undefined behaviour. A decoded record must encode to a valid
// JSON object (also when appended to a buffer) that decodes to the same record again, which
// also shows that decoded text is always valid UTF-8 (the encoder would repair it otherwise).
// Wherever the fast decoder takes the text, the RapidJSON decoder must give the same record.

#include <rapidjson/document.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "aggregation/documents.h"
#include "aggregation/internal/json_codec.h"
#include "aggregation/internal/record_tables.h"
#include "aggregation/internal/simd_decoder.h"
#include "common/format.h"

namespace agg::aggregation {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

[[maybe_unused]] void CheckJSONObject(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) Fail("encoded text is not a JSON object", text);
}

// The fields the file index maps as 32-bit integers are written as their low 32 bits read as
// signed: a mode or gid from 2^31 up comes out negative, which a payload may not carry, and an
// efl_id place outside the signed 32-bit range comes out changed. Such documents are not read
// back.
[[maybe_unused]] bool NotReadBackAsIs(const FileJSON& f) {
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  const bool efl_outside = std::any_of(f.EFLID.begin(), f.EFLID.end(), [](std::int64_t v) {
    return v < std::numeric_limits<std::int32_t>::min() ||
           v > std::numeric_limits<std::int32_t>::max();
  });
  return f.Mode.value > kMax || f.GID > kMax || efl_outside;
}
[[maybe_unused]] bool NotReadBackAsIs(const fileChunks& c) {
  return std::any_of(c.Files.begin(), c.Files.end(),
                     [](const FileJSON& f) { return NotReadBackAsIs(f); });
}
template <typename T>
bool NotReadBackAsIs(const T&) {
  return false;
}

template <typename T>
void RoundTrip(const T& record, Result<T> (*decode)(std::string_view)) {
  const std::string text = Encode(record);
  CheckJSONObject(text);
  std::string appended = "[";
  EncodeTo(appended, record);
  if (appended != "[" + text) Fail("EncodeTo differs from Encode", appended);
  if (NotReadBackAsIs(record)) return;
  Result<T> again = decode(text);
  if (!again) Fail("an encoded record does not decode", again.error().String());
  if (!(*again == record)) Fail("a round trip changed the record", text);
}

template <typename T>
void SameAsFullDecoder(std::string_view input, const char* name,
                       bool (*decode)(std::string_view, const internal::RecordDesc&, void*)) {
  const internal::RecordDesc& desc = internal::TableOf(static_cast<const T*>(nullptr));
  T fast;
  if (!decode(input, desc, &fast)) return;
  T full;
  if (Result<void> r = internal::DecodeRecord(input, desc, &full); !r) {
    Fail(name, "took text the full decoder refuses: " + r.error().String());
  }
  if (!(fast == full)) Fail(name, "read the text differently: " + std::string(input));
}

// The fast decoder against the RapidJSON one, and reading the text where it lies against reading
// a copy: the room after the text holds bytes that look like JSON (a quote, then the text over
// again), which must change nothing.
template <typename T>
void SameAsFullDecoder(std::string_view input) {
  SameAsFullDecoder<T>(input, "the simdjson decoder", &internal::TryDecodeRecordSimd);
  const internal::RecordDesc& desc = internal::TableOf(static_cast<const T*>(nullptr));
  std::string buffer(input);
  buffer += '"';
  while (buffer.size() < input.size() + simdjson::SIMDJSON_PADDING) {
    buffer += input.empty() ? '"' : input[buffer.size() % input.size()];
  }
  T copied;
  T in_place;
  const bool took_copy = internal::TryDecodeRecordSimd(input, desc, &copied);
  const bool took_in_place = internal::TryDecodeRecordSimd(
      std::string_view(buffer.data(), input.size()), buffer.size(), desc, &in_place);
  if (took_copy != took_in_place || (took_copy && !(copied == in_place))) {
    Fail("reading in place differs from reading a copy", std::string(input));
  }
}

// True for a decoded record; an error must come with a usable text.
template <typename T>
bool Decoded(const Result<T>& r) {
  if (r) {
    (void)strfmt::Sprintf("%v %+v", *r, *r);
    return true;
  }
  const std::string text = r.error().String();
  if (text.empty() || !internal::IsValidUTF8(text)) Fail("unusable error text", text);
  return false;
}

}  // namespace
}  // namespace agg::aggregation

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agg::aggregation;
  using agg::Result;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
#if defined(AGG_FUZZ_VOLUME_INFO)
  SameAsFullDecoder<volumeInfo>(input);
  const Result<volumeInfo> v = DecodeVolumeInfo(input);
  if (Decoded(v)) RoundTrip(*v, &DecodeVolumeInfo);
#elif defined(AGG_FUZZ_FILE_CHUNKS)
  SameAsFullDecoder<fileChunks>(input);
  const Result<fileChunks> c = DecodeFileChunks(input);
  if (Decoded(c)) {
    RoundTrip(*c, &DecodeFileChunks);
    for (const FileJSON& f : c->Files) RoundTrip(f, &DecodeFileJSON);
  }
#elif defined(AGG_FUZZ_SCANNER_STATUS)
  SameAsFullDecoder<ScannerStatus>(input);
  const Result<ScannerStatus> s = DecodeScannerStatus(input);
  if (Decoded(s)) RoundTrip(*s, &DecodeScannerStatus);
#elif defined(AGG_FUZZ_STATUS_UPDATE)
  SameAsFullDecoder<VolumeScanStatusUpdate>(input);
  const Result<VolumeScanStatusUpdate> u = DecodeVolumeScanStatusUpdate(input);
  if (Decoded(u)) RoundTrip(*u, &DecodeVolumeScanStatusUpdate);
#elif defined(AGG_FUZZ_LATEST_FULL_RUN)
  SameAsFullDecoder<LatestFullRun>(input);
  const Result<LatestFullRun> r = DecodeLatestFullRun(input);
  if (Decoded(r)) {
    for (const auto& hit : r->Aggregations.Latest.Hits.Hits)
      RoundTrip(hit.Source, &DecodeVolumeInfo);
  }
#elif defined(AGG_FUZZ_STAT_RESPONSE)
  SameAsFullDecoder<StatReponse>(input);
  (void)Decoded(DecodeStatReponse(input));
#else
#error "build with one AGG_FUZZ_<decoder> definition"
#endif
  return 0;
}
