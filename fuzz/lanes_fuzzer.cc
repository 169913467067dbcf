// Holds the lane finder to the decoders. LaneOf reads a payload's volume ID without decoding it,
// matching member names the way the decoders do; when the two read the same payload differently,
// two events of one document can run in parallel lanes. So for every input that decodes as a
// volume summary, a status or a file chunk, the lane must be the decoded volume's (a file chunk
// gets its lane from LaneOf only when it does not decode, but the two must still agree). A
// decoded chunk's lane (ChunkLane) must be its volume's too, and its footprint must hold every
// file ID of the records that are written: a file missing lets two chunks write one document at
// once.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregation/documents.h"
#include "aggregation/lanes.h"

namespace agg::aggregation {
namespace {

// The lane of an event of `event_type` (one of the keys below), as the service finds it.
Lane FindLane(std::string_view event_type, std::string_view payload) {
  if (event_type == kEventFileInfo) return LaneOf(metrics::EventType::kFileInfo, payload);
  if (event_type == kEventVolumeSummary) return LaneOf(metrics::EventType::kVolumeSummary, payload);
  return LaneOf(metrics::EventType::kStatus, payload);
}

std::uint64_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

[[noreturn]] void Disagree(std::string_view event_type, std::string_view payload,
                           const std::string& decoder, const std::string& finder) {
  std::fprintf(stderr,
               "the lane finder and the decoder read a %.*s payload differently\n"
               "  decoder: %s\n  finder:  %s\n  payload: %.*s\n",
               static_cast<int>(event_type.size()), event_type.data(), decoder.c_str(),
               finder.c_str(), static_cast<int>(payload.size()), payload.data());
  std::abort();
}

std::string Hashes(const std::vector<std::uint64_t>& hashes) {
  std::string out = "[";
  for (std::uint64_t h : hashes) out += (out.size() > 1 ? " " : "") + std::to_string(h);
  return out + "]";
}

// The volume the decoder read must be the finder's lane.
void SameVolume(std::string_view event_type, std::string_view payload, const Lane& lane,
                const std::string& decoded_volume) {
  const std::string want = "vol:" + decoded_volume;
  if (lane.key != want || lane.barrier) {
    Disagree(event_type, payload, "lane \"" + want + "\"",
             "lane \"" + lane.key + "\"" + (lane.barrier ? " (barrier)" : ""));
  }
}

void CheckChunk(std::string_view payload) {
  const Result<fileChunks> chunk = DecodeFileChunks(payload);
  if (!chunk) return;
  SameVolume(kEventFileInfo, payload, FindLane(kEventFileInfo, payload), chunk->VolumeID);
  const Lane lane = ChunkLane(chunk.value());
  SameVolume(kEventFileInfo, payload, lane, chunk->VolumeID);
  // No footprint: the chunk runs alone, whatever its files.
  if (!lane.chunk) return;
  // Records without a file ID are not written, so an empty ID is in neither reading.
  const std::uint64_t empty = Hash("");
  std::vector<std::uint64_t> decoded;
  std::string ids;
  for (const FileJSON& f : chunk->Files) {
    if (f.FileID.empty()) continue;
    decoded.push_back(Hash(f.FileID));
    ids += " \"" + f.FileID + "\"";
  }
  std::sort(decoded.begin(), decoded.end());
  decoded.erase(std::unique(decoded.begin(), decoded.end()), decoded.end());
  std::vector<std::uint64_t> found = lane.chunk->files;
  found.erase(std::remove(found.begin(), found.end(), empty), found.end());
  // Both sorted and without repeats.
  if (!std::includes(found.begin(), found.end(), decoded.begin(), decoded.end())) {
    Disagree(kEventFileInfo, payload, "files" + ids + " " + Hashes(decoded),
             "files " + Hashes(found));
  }
}

}  // namespace
}  // namespace agg::aggregation

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agg::aggregation;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // One input, read as each of the payloads that have a volume lane.
  if (auto v = DecodeVolumeInfo(input); v) {
    SameVolume(kEventVolumeSummary, input, FindLane(kEventVolumeSummary, input), v->ID);
  }
  if (auto s = DecodeScannerStatus(input); s) {
    SameVolume(kEventStatus, input, FindLane(kEventStatus, input), s->VolumeID);
  }
  CheckChunk(input);
  return 0;
}
