/*
 * Tests the record codec: payloads decoded into the service's records and records encoded back
 * into documents. Most cases are tables in which a Codec chains a Decode function into Encode, so
 * each case reads as "this payload gives this document" or as the exact error text. Further tests
 * pin the signed 32-bit form of filemode, gid and efl_id against the index mappings, escaping and
 * UTF-8 repair at every position, limits on nesting and NUL bytes, the search-response decoders
 * and the printed form. The last group requires each fast simdjson decoder, wherever it accepts a
 * text, to give the same record as the full decoder DecodeRecord, on seed payloads and on every
 * one-byte edit of them.
 */
#include "aggregation/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <simdjson.h>

#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "aggregation/internal/json_codec.h"
#include "aggregation/internal/record_tables.h"
#include "aggregation/internal/simd_decoder.h"
#include "common/format.h"

namespace agg::aggregation {
namespace {

// Decodes a payload into a record and writes the record back as its document: one step covers
// both directions, so a case reads as "this payload gives this document".
using Codec = std::function<Result<std::string>(std::string_view)>;

// Turns a decode function into a Codec. A decode error becomes the Codec's error unchanged;
// otherwise the record goes through Encode for T, so a case can fail in either direction.
template <typename T>
Codec CodecOf(Result<T> (*decode)(std::string_view)) {
  return [decode](std::string_view payload) -> Result<std::string> {
    Result<T> r = decode(payload);
    if (!r) return r.error();
    return Encode(*r);
  };
}

// Built once at namespace scope because Case holds a reference to its codec, so these objects must
// outlive every case list.
const Codec kFile = CodecOf(&DecodeFileJSON);
const Codec kChunk = CodecOf(&DecodeFileChunks);
const Codec kVolume = CodecOf(&DecodeVolumeInfo);
const Codec kStatus = CodecOf(&DecodeScannerStatus);
const Codec kUpdate = CodecOf(&DecodeVolumeScanStatusUpdate);
const Codec kMetadata = CodecOf(&DecodeVolMetadataUpdate);

// `codec` is a reference, so each Case names one of the k* codecs above rather than a codec of its
// own.
struct Case {
  const char* name;
  const Codec& codec;
  std::string payload;
  std::string want;  // the document, or the error text when `fails`
  bool fails = false;
};

// Each case runs under a trace of its name. An ASSERT returns from RunCases, so the first case
// that wrongly succeeds or fails skips the rest, because the value or error it would compare does
// not exist.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = c.codec(c.payload);
    if (c.fails) {
      // On an unexpected success, the streamed document shows what was produced instead of the
      // error.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().String(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().String();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A file record with every member set, in the order the encoder writes them, so it serves both as
// the payload and as the expected document. Several members sit at their type's edges: inode at
// the unsigned 64-bit maximum, size at the signed 64-bit minimum, blocks at its maximum and gid at
// 2^31-1.
const char kFullFile[] =
    R"({"efl_id":[1,-2,3],"fileid":"f1","parentid":"p1","volid":"v1","lastfullrunid":4,)"
    R"("scannerrunid":12,"runid":3,"fileName":"a.txt","isDir":true,"dev":2049,)"
    R"("inode":18446744073709551615,"num_link":1,"filemode":33188,"uid":"1000",)"
    R"("user_name":"alice","gid":2147483647,"rdev":7,"size":-9223372036854775808,)"
    R"("blksize":4096,"blocks":9223372036854775807,"fileType":"file",)"
    R"("accessTime":1700000000,"modifiedTime":1700000001,"ctime":-1,"action":"Create"})";

TEST(Documents, FileRecordsDecodeAndEncode) {
  // Traces from these cases: efl_id [5] is padded to [5,0,0] and [1,2,3,4] is cut to [1,2,3].
  // filemode 4294967295 is written as -1 because it is stored as a signed 32-bit number. For
  // "size":1 followed by "size":null, the later null leaves 1. A repeated key in another letter
  // case, FileID after fileid, still counts as the same key, so "b" wins.
  RunCases({
      {"every member set keeps field order", kFile, kFullFile, kFullFile},
      {"zero members are left out, efl_id never", kFile,
       R"({"efl_id":[0,0,0],"fileid":"","volid":"","isDir":false,"size":0,"filemode":0,)"
       R"("lastfullrunid":0})",
       R"({"efl_id":[0,0,0]})"},
      {"an empty object still gets efl_id", kFile, "{}", R"({"efl_id":[0,0,0]})"},
      {"filemode 420", kFile, R"({"filemode":420})", R"({"efl_id":[0,0,0],"filemode":420})"},
      {"filemode 2147483648 is written signed", kFile, R"({"filemode":2147483648})",
       R"({"efl_id":[0,0,0],"filemode":-2147483648})"},
      {"filemode 4294967295 is written signed", kFile, R"({"filemode":4294967295})",
       R"({"efl_id":[0,0,0],"filemode":-1})"},
      {"efl_id of one number", kFile, R"({"efl_id":[5]})", R"({"efl_id":[5,0,0]})"},
      {"efl_id of four numbers keeps three", kFile, R"({"efl_id":[1,2,3,4]})",
       R"({"efl_id":[1,2,3]})"},
      {"efl_id ignores anything past three", kFile, R"({"efl_id":[1,2,3,"x",{"a":[1.5]}]})",
       R"({"efl_id":[1,2,3]})"},
      {"efl_id empty", kFile, R"({"efl_id":[]})", R"({"efl_id":[0,0,0]})"},
      {"efl_id null place stays 0", kFile, R"({"efl_id":[null,7]})", R"({"efl_id":[0,7,0]})"},
      {"keys in another letter case", kFile,
       R"({"FILEID":"f","VolID":"v","FileName":"n","ISDIR":true,"EFL_ID":[9]})",
       R"({"efl_id":[9,0,0],"fileid":"f","volid":"v","fileName":"n","isDir":true})"},
      {"members in any order", kFile, R"({"action":"Delete","size":5,"fileid":"f"})",
       R"({"efl_id":[0,0,0],"fileid":"f","size":5,"action":"Delete"})"},
      {"unknown keys are ignored whatever they hold", kFile,
       R"({"extra":{"a":[1,{"b":null}],"c":"d"},"fileid":"f","more":[[],{}],"x":1.5,"y":true})",
       R"({"efl_id":[0,0,0],"fileid":"f"})"},
      {"null leaves a member zero", kFile,
       R"({"fileid":null,"size":null,"isDir":null,"efl_id":null,"filemode":null})",
       R"({"efl_id":[0,0,0]})"},
      {"a repeated key: the last value wins", kFile,
       R"({"size":1,"size":2,"fileid":"a","FileID":"b","efl_id":[1,2,3],"efl_id":[4]})",
       R"({"efl_id":[4,0,0],"fileid":"b","size":2})"},
      {"a later null changes nothing", kFile, R"({"size":1,"size":null})",
       R"({"efl_id":[0,0,0],"size":1})"},
      {"-0 reads as 0", kFile, R"({"size":-0,"dev":-0})", R"({"efl_id":[0,0,0]})"},
      {"whitespace around tokens", kFile, " \n{ \"size\" : 3 ,\t\"efl_id\" : [ 1 ] }\r\n",
       R"({"efl_id":[1,0,0],"size":3})"},
      {"escapes are decoded and written back", kFile,
       R"({"fileName":"a\"b\\c\/d\u00e9\n\u0001","uid":"\ud83d\ude00"})",
       "{\"efl_id\":[0,0,0],\"fileName\":\"a\\\"b\\\\c/d\xC3\xA9\\n\\u0001\","
       "\"uid\":\"\xF0\x9F\x98\x80\"}"},
  });
}

// Each rejection names the record type and the key path, then either the JSON type found against
// the one expected or the value that is out of range. Invalid JSON instead reports the byte offset
// and the parser's message.
TEST(Documents, PayloadsRejectedWithKeyAndReason) {
  // An integer field refuses any number written with a fraction or an exponent, even 1.0 or 1e3,
  // which are whole. Paths run through list places and nested members, as in files[2].size. The
  // NUL payloads are built with an explicit length, 16 or 19, so that the string keeps the byte
  // and the offset points at it.
  RunCases({
      {"quoted number", kVolume, R"({"files":"12"})",
       R"(volumeInfo: key "files": got a string, but an unsigned 64-bit integer is expected)",
       true},
      {"number for a string", kFile, R"({"fileid":12})",
       R"(FileJSON: key "fileid": got a number, but a string is expected)", true},
      {"string for a boolean", kVolume, R"({"is_incremental":"true"})",
       R"(volumeInfo: key "is_incremental": got a string, but true or false is expected)", true},
      {"number for a boolean", kFile, R"({"isDir":1})",
       R"(FileJSON: key "isDir": got a number, but true or false is expected)", true},
      {"object for a string", kStatus, R"({"status":{"a":1}})",
       R"(ScannerStatus: key "status": got an object, but a string is expected)", true},
      {"array for a number", kUpdate, R"({"endTime":[1]})",
       R"(VolumeScanStatusUpdate: key "endTime": got an array, but a signed 64-bit integer is expected)",
       true},
      {"negative into unsigned 64", kVolume, R"({"files":-1})",
       R"(volumeInfo: key "files": -1 is out of range for an unsigned 64-bit integer)", true},
      {"negative into unsigned 32", kStatus, R"({"runid":-5})",
       R"(ScannerStatus: key "runid": -5 is out of range for an unsigned 32-bit integer)", true},
      {"too large for 32 bits", kVolume, R"({"scannerrunid":4294967296})",
       R"(volumeInfo: key "scannerrunid": 4294967296 is out of range for an unsigned 32-bit integer)",
       true},
      {"filemode too large", kFile, R"({"filemode":4294967296})",
       R"(FileJSON: key "filemode": 4294967296 is out of range for an unsigned 32-bit integer)",
       true},
      {"too large for signed 64", kFile, R"({"size":9223372036854775808})",
       R"(FileJSON: key "size": 9223372036854775808 is out of range for a signed 64-bit integer)",
       true},
      {"too large for 64 bits", kVolume, R"({"usedSize":18446744073709551616})",
       R"(volumeInfo: key "usedSize": 18446744073709551616 is out of range for an unsigned 64-bit integer)",
       true},
      {"fraction", kFile, R"({"size":1.5})",
       R"(FileJSON: key "size": got a number with a fraction or an exponent (1.5), but a signed 64-bit integer is expected)",
       true},
      {"a zero fraction is still a fraction", kMetadata, R"({"files":1.0})",
       R"(VolMetadataUpdate: key "files": got a number with a fraction or an exponent (1), but an unsigned 64-bit integer is expected)",
       true},
      {"exponent", kStatus, R"({"startTime":1e3})",
       R"(ScannerStatus: key "startTime": got a number with a fraction or an exponent (1000), but a signed 64-bit integer is expected)",
       true},
      {"efl_id not an array", kFile, R"({"efl_id":5})",
       R"(FileJSON: key "efl_id": got a number, but an array of integers is expected)", true},
      {"efl_id place of the wrong type", kFile, R"({"efl_id":[1,"2",3]})",
       R"(FileJSON: key "efl_id[1]": got a string, but a signed 64-bit integer is expected)", true},
      {"efl_id place with a fraction", kFile, R"({"efl_id":[0.5]})",
       R"(FileJSON: key "efl_id[0]": got a number with a fraction or an exponent (0.5), but a signed 64-bit integer is expected)",
       true},
      {"files not a list", kChunk, R"({"files":{}})",
       R"(fileChunks: key "files": got an object, but an array of objects is expected)", true},
      {"a file record not an object", kChunk, R"({"files":[{},7]})",
       R"(fileChunks: key "files[1]": got a number, but an object is expected)", true},
      {"a bad member deep in the chunk", kChunk,
       R"({"volumeID":"v","files":[{"size":1},{"fileid":"a","efl_id":[1,2,3]},{"Size":"9"}]})",
       R"(fileChunks: key "files[2].size": got a string, but a signed 64-bit integer is expected)",
       true},
      {"array at the top", kVolume, "[]", "volumeInfo: got an array, but an object is expected",
       true},
      {"null at the top", kStatus, "null", "ScannerStatus: got null, but an object is expected",
       true},
      {"number at the top", kFile, "7", "FileJSON: got a number, but an object is expected", true},
      {"empty payload", kVolume, "", "volumeInfo: invalid JSON at offset 0: The document is empty.",
       true},
      {"truncated", kChunk, R"({"files":[{"size":1})",
       "fileChunks: invalid JSON at offset 20: Missing a comma or ']' after an array element.",
       true},
      {"garbage after the object", kVolume, R"({} x)",
       "volumeInfo: invalid JSON at offset 3: The document root must not be followed by other "
       "values.",
       true},
      {"a NUL byte after the object", kFile, std::string("{\"fileid\":\"a\"}\0{", 16),
       "FileJSON: invalid JSON at offset 14: a NUL byte", true},
      {"a NUL byte inside a string", kFile, std::string("{\"fileid\":\"a\0b\"}", 16),
       "FileJSON: invalid JSON at offset 12: a NUL byte", true},
      {"a NUL byte between members", kFile, std::string("{\"size\":1\0,\"gid\":2}", 19),
       "FileJSON: invalid JSON at offset 9: a NUL byte", true},
      {"unescaped control character", kFile, "{\"fileid\":\"a\tb\"}",
       "FileJSON: invalid JSON at offset 12: Invalid escape character in string.", true},
      {"NaN is not JSON", kFile, R"({"size":NaN})",
       "FileJSON: invalid JSON at offset 8: Invalid value.", true},
  });
}

TEST(Documents, VolumeSummaryOmitsOnlyARunIDOfZero) {
  // Unlike the file record, these documents keep their zero members. For the volume summary only
  // runid is left out when it is 0, while scannerrunid 0 is written; the status key "VolumeID"
  // matches volumeID ignoring case.
  RunCases({
      {"runid 0 left out, scannerrunid 0 and all other zeros written", kVolume, "{}",
       R"({"volumeID":"","fileID":"","serverName":"","volumeName":"","poolName":"","files":0,)"
       R"("size":0,"notInUseSize":0,"usedSize":0,"lastScannedTime":0,"is_incremental":false,)"
       R"("scannerrunid":0})"},
      {"every member", kVolume,
       R"({"volumeID":"abc","fileID":"f","serverName":"s","volumeName":"n","poolName":"p",)"
       R"("files":1,"size":2,"notInUseSize":3,"usedSize":4,"lastScannedTime":5,)"
       R"("is_incremental":true,"scannerrunid":7,"runid":8})",
       R"({"volumeID":"abc","fileID":"f","serverName":"s","volumeName":"n","poolName":"p",)"
       R"("files":1,"size":2,"notInUseSize":3,"usedSize":4,"lastScannedTime":5,)"
       R"("is_incremental":true,"scannerrunid":7,"runid":8})"},
      {"status: every member, also zero", kStatus, R"({"VolumeID":"v","status":"running"})",
       R"({"agentName":"","volumeID":"v","volumeName":"","lastScannedTime":0,"runid":0,)"
       R"("scannerrunid":0,"startTime":0,"endTime":0,"status":"running","description":""})"},
      {"status update", kUpdate,
       R"({"agentName":"a","scannerrunid":5,"endTime":9,"status":"completed","description":"d"})",
       R"({"agentName":"a","scannerrunid":5,"endTime":9,"status":"completed","description":"d"})"},
  });
}

TEST(Documents, VolumeSummaryDocumentAndIdentifier) {
  // The summary's document id is the volume id with the vol_ prefix, joined to the scanner run id:
  // abc and 7 give vol_abc_7.
  Result<volumeInfo> v = DecodeVolumeInfo(R"({"volumeID":"abc","scannerrunid":7})");
  ASSERT_TRUE(v.has_value()) << v.error().String();
  v->ID = PrefixVolumeID(v->ID);
  EXPECT_EQ(VolumeRunDocID(v->ID, v->ScannerRunID), "vol_abc_7");
  EXPECT_THAT(Encode(*v), testing::StartsWith(R"({"volumeID":"vol_abc",)"));

  // PrefixVolumeID always adds the prefix, even to an empty id or to one that already has it,
  // whereas PrefixFileVolumeID leaves an empty id empty.
  EXPECT_EQ(PrefixVolumeID(""), "vol_");
  EXPECT_EQ(PrefixVolumeID("vol_x"), "vol_vol_x");
  EXPECT_EQ(PrefixFileVolumeID(""), "");
  EXPECT_EQ(PrefixFileVolumeID("v1"), "vol_v1");
  // The run id is printed unsigned: the prefixed empty id and 4294967295 give vol__4294967295.
  EXPECT_EQ(VolumeRunDocID("vol_", 4294967295u), "vol__4294967295");
}

TEST(Documents, StatisticsUpdateWritesSizeAsUsedSize) {
  VolMetadataUpdate u;
  u.ID = "vol_abc";
  u.ServerName = "srv";
  u.Files = 3;
  u.Size = 1500000000;
  u.ScannerRunID = 12;
  // The statistics update writes its Size member under the key usedSize and keeps its zero
  // members, runid 0 included.
  EXPECT_EQ(Encode(u), R"({"volumeID":"vol_abc","serverName":"srv","volumeName":"","poolName":"",)"
                       R"("files":3,"usedSize":1500000000,"scannerrunid":12,"runid":0})");
}

// The index maps filemode, gid and each place of efl_id as signed 32-bit numbers: a store
// refuses a document holding a number outside that range, and the whole record is lost.
TEST(Documents, SignedIntegerFieldsAreWrittenInTheirStoredForm) {
  // A gid in [2^31, 2^32) is written as its value minus 2^32, so 4294967294 becomes -2, while 2^32
  // fails to decode because it exceeds the record's unsigned 32-bit range. efl_id places are
  // signed 64-bit in the record and keep only their low 32 bits, read as signed: 4294967301 = 2^32
  // + 5 gives 5, -2147483649 gives 2147483647, 2^63-1 gives -1, and -2^63 and -2^32 both give 0.
  RunCases({
      {"gid 0 is left out", kFile, R"({"gid":0})", R"({"efl_id":[0,0,0]})"},
      {"gid 2^31-1", kFile, R"({"gid":2147483647})", R"({"efl_id":[0,0,0],"gid":2147483647})"},
      {"gid 2^31", kFile, R"({"gid":2147483648})", R"({"efl_id":[0,0,0],"gid":-2147483648})"},
      {"gid 4294967294 (nobody)", kFile, R"({"gid":4294967294})", R"({"efl_id":[0,0,0],"gid":-2})"},
      {"gid 2^32-1", kFile, R"({"gid":4294967295})", R"({"efl_id":[0,0,0],"gid":-1})"},
      {"gid 2^32 does not fit the record", kFile, R"({"gid":4294967296})",
       R"(FileJSON: key "gid": 4294967296 is out of range for an unsigned 32-bit integer)", true},
      {"efl_id at the signed 32-bit edges", kFile, R"({"efl_id":[-2147483648,2147483647,-1]})",
       R"({"efl_id":[-2147483648,2147483647,-1]})"},
      {"efl_id in [2^31, 2^32) keeps its 32 bits", kFile,
       R"({"efl_id":[2147483648,4294967294,4294967295]})", R"({"efl_id":[-2147483648,-2,-1]})"},
      {"efl_id outside [-2^31, 2^32) keeps its low 32 bits", kFile,
       R"({"efl_id":[4294967296,4294967301,-2147483649]})", R"({"efl_id":[0,5,2147483647]})"},
      {"efl_id at the signed 64-bit edges", kFile,
       R"({"efl_id":[9223372036854775807,-9223372036854775808,-4294967296]})",
       R"({"efl_id":[-1,0,0]})"},
      {"the same in a chunk, record by record", kChunk,
       R"({"volumeID":"v","chunkNo":1,"files":[{"gid":4294967294},{"efl_id":[4294967295]}]})",
       R"({"volumeID":"v","chunkNo":1,"files":[{"efl_id":[0,0,0],"gid":-2},)"
       R"({"efl_id":[-1,0,0]}]})"},
  });
}

// `stored & 0xffffffff` gives back every unsigned 32-bit gid and mode.
TEST(Documents, StoredSigned32ReadsBackUnsigned) {
  // Masking the stored int back to 32 bits restores v. For example, 2147483648 is stored as
  // -2147483648, whose 32-bit pattern is 0x80000000 again.
  for (std::uint32_t v : {1u, 2147483647u, 2147483648u, 4294967294u, 4294967295u}) {
    SCOPED_TRACE(v);
    FileJSON f;
    f.GID = v;
    f.Mode = v;
    rapidjson::Document doc;
    doc.Parse(Encode(f).c_str());
    ASSERT_TRUE(doc["gid"].IsInt());
    EXPECT_EQ(static_cast<std::uint32_t>(doc["gid"].GetInt()) & 0xffffffffu, v);
    EXPECT_EQ(static_cast<std::uint32_t>(doc["filemode"].GetInt()) & 0xffffffffu, v);
  }
}

// Every property a mapping declares "integer" holds a signed 32-bit number in the document, for
// records whose numbers are all at their widest: a new field mapped that way is caught here.
TEST(Documents, IntegerMappedMembersFitTheirField) {
  // Each numeric member is set past 32 bits where its type allows, or to its type's maximum
  // otherwise, so an integer-mapped member written without conversion would fail IsInt.
  FileJSON f;
  f.EFLID = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
             4294967295};
  f.LastFullRunID = f.ScannerRunID = f.RunID = f.GID = std::numeric_limits<std::uint32_t>::max();
  f.DeviceID = f.Inode = f.NumLink = f.RDeviceID = 1ull << 40;
  f.Mode = std::numeric_limits<std::uint32_t>::max();
  f.Size = f.BlockSize = f.Blocks = f.AccessTime = f.ModifiedTime = f.CTime = -(1ll << 40);
  volumeInfo v;
  v.Files = v.Size = v.NotInUseSize = v.UsedSize = 1ull << 40;
  v.LastScannedTime = -(1ll << 40);
  v.ScannerRunID = v.RunID = std::numeric_limits<std::uint32_t>::max();
  ScannerStatus st;
  st.LastScannedTime = st.StartTime = st.EndTime = -(1ll << 40);
  st.RunID = st.ScannerRunID = std::numeric_limits<std::uint32_t>::max();
  const struct {
    const char* index;
    const std::string& mapping;
    std::string doc;
  } indices[] = {
      {"file", FileInfoMapping(), Encode(f)},
      {"volume summary", VolumeSummaryMapping(), Encode(v)},
      {"status summary", StatusSummaryMapping(), Encode(st)},
  };
  int integer_members = 0;
  for (const auto& index : indices) {
    SCOPED_TRACE(index.index);
    rapidjson::Document mapping;
    mapping.Parse(index.mapping.c_str());
    rapidjson::Document doc;
    doc.Parse(index.doc.c_str());
    ASSERT_FALSE(mapping.HasParseError());
    ASSERT_FALSE(doc.HasParseError());
    // Only properties whose mapping type is integer are checked. Each one must be present in the
    // document, which the nonzero values above ensure, and every array place or scalar value must
    // fit a signed int.
    for (const auto& p : mapping["mappings"]["_doc"]["properties"].GetObject()) {
      if (std::string_view(p.value["type"].GetString()) != "integer") continue;
      const std::string name = p.name.GetString();
      SCOPED_TRACE(name);
      ASSERT_TRUE(doc.HasMember(name.c_str()));
      const rapidjson::Value& member = doc[name.c_str()];
      if (member.IsArray()) {
        for (const auto& place : member.GetArray()) EXPECT_TRUE(place.IsInt());
      } else {
        EXPECT_TRUE(member.IsInt());
      }
      ++integer_members;
    }
  }
  // The count pins the set of integer properties over the three mappings. A property newly mapped
  // as integer raises it, so this test makes it visible.
  EXPECT_EQ(integer_members, 3);  // efl_id, filemode, gid
}

TEST(Documents, FileModeMarshalJSON) {
  // MarshalJSON writes the 32-bit mode as signed, so 2147483648 gives -2147483648 and 4294967295
  // gives -1.
  EXPECT_EQ(FileMode(0).MarshalJSON(), "0");
  EXPECT_EQ(FileMode(420).MarshalJSON(), "420");
  EXPECT_EQ(FileMode(2147483647).MarshalJSON(), "2147483647");
  EXPECT_EQ(FileMode(2147483648u).MarshalJSON(), "-2147483648");
  EXPECT_EQ(FileMode(4294967295u).MarshalJSON(), "-1");
}

TEST(Documents, ChunkDecodesEveryRecordInOrder) {
  // chunkNo is signed, so -4 is kept, and the unknown top-level key is skipped whatever it holds.
  Result<fileChunks> c = DecodeFileChunks(
      R"({"volumeID":"v9","chunkNo":-4,"files":[{"fileid":"a","scannerrunid":12,"runid":3},)"
      R"(null,{"fileid":"c","action":"Delete"}],"unknown":[1,2]})");
  ASSERT_TRUE(c.has_value()) << c.error().String();
  EXPECT_EQ(c->VolumeID, "v9");
  EXPECT_EQ(c->ChunkNo, -4);
  ASSERT_EQ(c->Files.size(), 3u);
  EXPECT_EQ(c->Files[0].FileID, "a");
  EXPECT_EQ(c->Files[0].ScannerRunID, 12u);
  EXPECT_EQ(c->Files[0].RunID, 3u);
  // A null item keeps its place as an empty record, which the handler then skips.
  EXPECT_EQ(c->Files[1], FileJSON{});
  EXPECT_EQ(c->Files[2].Action, "Delete");

  // A repeated "files" replaces the list instead of adding to it.
  Result<fileChunks> twice =
      DecodeFileChunks(R"({"files":[{"fileid":"a"},{"fileid":"b"}],"Files":[{"fileid":"c"}]})");
  ASSERT_TRUE(twice.has_value()) << twice.error().String();
  // "Files" matches "files" ignoring case, so it counts as the repeated key, and only record c
  // remains.
  ASSERT_EQ(twice->Files.size(), 1u);
  EXPECT_EQ(twice->Files[0].FileID, "c");
}

TEST(Documents, EncodedRecordsDecodeToTheSameRecords) {
  Result<FileJSON> full = DecodeFileJSON(kFullFile);
  ASSERT_TRUE(full.has_value()) << full.error().String();
  // A chunk holding the full record, a record whose only member is a name, and the full record
  // again must decode back equal to itself, so every member the encoder writes is read back by the
  // decoder.
  fileChunks chunk{"vol", 2, {*full, FileJSON{}, *full}};
  chunk.Files[1].Name = "zero otherwise";
  const std::string text = Encode(chunk);
  Result<fileChunks> back = DecodeFileChunks(text);
  ASSERT_TRUE(back.has_value()) << back.error().String();
  EXPECT_EQ(*back, chunk);

  // As Kafka delivers a value, with room after the text, which is then read where it lies;
  // a text cut short fails as it does without the room.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}}) {
    std::string delivered;
    delivered.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    delivered.append(text, 0, text.size() - cut);
    // The second argument is the buffer's capacity, which tells the decoder it may read up to that
    // size. reserve ensures at least SIMDJSON_PADDING bytes of room past the text.
    Result<fileChunks> in_place = DecodeFileChunks(delivered, delivered.capacity());
    Result<fileChunks> copied = DecodeFileChunks(std::string_view(delivered));
    ASSERT_EQ(in_place.has_value(), cut == 0);
    if (cut == 0) {
      EXPECT_EQ(*in_place, chunk);
    } else {
      EXPECT_EQ(in_place.error().String(), copied.error().String());
    }
  }
}

TEST(Documents, EncodeToAppendsForBulkBodies) {
  FileJSON a;
  a.FileID = "a";
  FileJSON b;
  b.FileID = "b";
  std::string body = "{\"index\":{}}\n";
  // EncodeTo appends after the existing content without touching it, so a bulk body is built up
  // one line at a time.
  EncodeTo(body, a);
  body += '\n';
  EncodeTo(body, b);
  body += '\n';
  EXPECT_EQ(body,
            "{\"index\":{}}\n{\"efl_id\":[0,0,0],\"fileid\":\"a\"}\n"
            "{\"efl_id\":[0,0,0],\"fileid\":\"b\"}\n");
}

// Strings are scanned and copied a word at a time; a character that must be escaped, at any
// place of a string of any length, must survive both directions.
TEST(Documents, EscapedCharactersAtEveryPlace) {
  // Quote, backslash, newline, NUL, the control byte 0x1f and a multi-byte UTF-8 character: the
  // first five must be escaped, and the last must pass through unchanged.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9"};
  // Lengths from 0 to 24 cover strings shorter than one eight-byte word, exactly one, and several,
  // with the special placed at every position from 0 to len.
  for (std::size_t len = 0; len <= 24; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const std::string& special : specials) {
        std::string plain;
        for (std::size_t i = 0; i < len; ++i) plain += static_cast<char>('a' + i % 26);
        std::string name = plain.substr(0, at) + special + plain.substr(at);
        if (len > 2) {  // a second one, before or after the first
          // Trace for len 10 and a one-byte special: at 3, len/2 = 5 > 3, so second = 5 + 1 = 6,
          // which lands after the first special and still splits the plain text at its middle. At
          // 7, second = 5, which comes before the first special.
          const std::size_t second = len / 2 <= at ? len / 2 : len / 2 + special.size();
          name.insert(second, special);
        }
        // PrintToString shows control and NUL bytes readably in the trace.
        SCOPED_TRACE(testing::PrintToString(name));
        FileJSON f;
        f.Name = name;
        const std::string doc = Encode(f);
        rapidjson::Document parsed;
        // RapidJSON, with encoding validation, must accept the document and give back the name
        // byte for byte; the length-aware comparison counts embedded NULs.
        parsed.Parse<rapidjson::kParseValidateEncodingFlag>(doc.data(), doc.size());
        ASSERT_FALSE(parsed.HasParseError()) << doc;
        ASSERT_TRUE(parsed.IsObject() && parsed.HasMember("fileName") &&
                    parsed["fileName"].IsString());
        EXPECT_EQ(std::string(parsed["fileName"].GetString(), parsed["fileName"].GetStringLength()),
                  name);
        // The service's own decoder must read the name back as well, closing the round trip.
        Result<FileJSON> back = DecodeFileJSON(doc);
        ASSERT_TRUE(back.has_value()) << back.error().String();
        EXPECT_EQ(back->Name, name);
      }
    }
  }
}

// A string is escaped in one pass up to its first byte above 0x7F, and its rest is checked as
// UTF-8 from there: escapes after such a byte, in valid and in repaired text, short and long.
TEST(Documents, EscapesAfterNonASCIIBytes) {
  const std::string long_ascii = "abcdefghijklmnop";
  struct StringCase {
    std::string name;
    std::string want;  // the fileName member's value as written
  };
  const StringCase cases[] = {
      {"\xC3\xA9\"x", "\xC3\xA9\\\"x"},
      {"a\xFF\n", "a\xEF\xBF\xBD\\n"},
      {"\xE2\x82\xAC\\\x01", "\xE2\x82\xAC\\\\\\u0001"},
      {long_ascii + "\xC3\xA9" + long_ascii + "\"" + long_ascii + "\x1f",
       long_ascii + "\xC3\xA9" + long_ascii + "\\\"" + long_ascii + "\\u001F"},
      {long_ascii + "\xC3" + long_ascii + "\t\xA9",
       long_ascii + "\xEF\xBF\xBD" + long_ascii + "\\t\xEF\xBF\xBD"},
      {"\"" + long_ascii + "\xF0\x9F\x98\x80" + long_ascii + "\\",
       "\\\"" + long_ascii + "\xF0\x9F\x98\x80" + long_ascii + "\\\\"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    FileJSON f;
    f.Name = c.name;
    EXPECT_EQ(Encode(f), R"({"efl_id":[0,0,0],"fileName":")" + c.want + "\"}");
  }
}

TEST(Documents, StringsStayValidUTF8) {
  // Bytes that are not UTF-8 (here a Latin-1 file name and a truncated sequence) become
  // U+FFFD; the record is kept.
  Result<FileJSON> f = DecodeFileJSON("{\"fileName\":\"caf\xE9\",\"uid\":\"\xE2\x82\"}");
  ASSERT_TRUE(f.has_value()) << f.error().String();
  // The one byte that is not UTF-8 at the end of the name becomes a single U+FFFD.
  EXPECT_EQ(f->Name, "caf\xEF\xBF\xBD");
  // The truncated sequence in uid gives two U+FFFD, one for each of its two bytes.
  EXPECT_EQ(f->UID, "\xEF\xBF\xBD\xEF\xBF\xBD");

  // A lone surrogate escape decodes to bytes that are not UTF-8 either.
  f = DecodeFileJSON(R"({"fileName":"a\udc00b"})");
  ASSERT_TRUE(f.has_value()) << f.error().String();
  // Only validity is required here, not which replacement the surrogate receives.
  EXPECT_TRUE(internal::IsValidUTF8(f->Name)) << f->Name;

  // Text that other code put into a record is repaired when written.
  FileJSON odd;
  // Several kinds of byte sequences that are not valid UTF-8, put straight into the record so that
  // only the encoder's repair can make the document valid.
  odd.Name = "x\xC0\xAFy\xED\xA0\x80z\xF4\x90\x80\x80";
  const std::string doc = Encode(odd);
  EXPECT_TRUE(internal::IsValidUTF8(doc)) << doc;
  rapidjson::Document parsed;
  parsed.Parse<rapidjson::kParseValidateEncodingFlag>(doc.data(), doc.size());
  EXPECT_FALSE(parsed.HasParseError()) << doc;

  EXPECT_TRUE(internal::IsValidUTF8("plain ascii text and \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(internal::IsValidUTF8("\xE0\x80\x80"));  // overlong
  // A lead byte above 0xF4 can never begin a valid UTF-8 sequence.
  EXPECT_FALSE(internal::IsValidUTF8("\xF5\x80\x80\x80"));
}

TEST(Documents, DeepNestingIsBounded) {
  // nested(d) puts d opening and then d closing brackets under the unknown key junk. With the
  // enclosing object, depth 990 stays under the bound of 1000 levels, while 100000 goes far past
  // it.
  auto nested = [](std::size_t depth) {
    std::string payload = R"({"fileid":"f","junk":)";
    payload.append(depth, '[');
    payload.append(depth, ']');
    payload += '}';
    return payload;
  };
  // Under an unknown key, nesting is skipped up to a depth no real payload reaches...
  Result<FileJSON> f = DecodeFileJSON(nested(990));
  ASSERT_TRUE(f.has_value()) << f.error().String();
  EXPECT_EQ(f->FileID, "f");
  // ...and refused beyond it, without exhausting the stack.
  f = DecodeFileJSON(nested(100000));
  ASSERT_FALSE(f.has_value());
  // The error names the bound itself, 1000 levels.
  EXPECT_EQ(f.error().String(), "FileJSON: JSON nested deeper than 1000 levels");
}

TEST(Documents, LatestFullRunResponse) {
  // Only the path aggregations.latest.hits is read; took, _index and max_score null are skipped.
  Result<LatestFullRun> r = DecodeLatestFullRun(
      R"({"took":3,"aggregations":{"latest":{"hits":{"total":2,"max_score":null,"hits":[)"
      R"({"_index":"insights_volume_summary","_source":{"volumeID":"vol_abc","serverName":"s",)"
      R"("volumeName":"n","poolName":"p","runid":9,"is_incremental":false}}]}}}})");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  const LatestFullRun::TopHits& hits = r->Aggregations.Latest.Hits;
  EXPECT_EQ(hits.Total, 2);
  ASSERT_EQ(hits.Hits.size(), 1u);
  EXPECT_EQ(hits.Hits[0].Source.ID, "vol_abc");
  EXPECT_EQ(hits.Hits[0].Source.PoolName, "p");
  EXPECT_EQ(hits.Hits[0].Source.RunID, 9u);

  // The filtered answer with no match has no hits member at all.
  r = DecodeLatestFullRun(R"({"aggregations":{"latest":{"hits":{"total":0}}}})");
  ASSERT_TRUE(r.has_value()) << r.error().String();
  EXPECT_EQ(r->Aggregations.Latest.Hits.Total, 0);
  EXPECT_TRUE(r->Aggregations.Latest.Hits.Hits.empty());

  // Typeless stores write the total as an object; only whether there is a run matters here,
  // so a lower bound reads as well as an exact count.
  for (const char* relation : {"eq", "gte"}) {
    SCOPED_TRACE(relation);
    r = DecodeLatestFullRun(
        std::string(R"({"aggregations":{"latest":{"hits":{"total":{"value":3,)") +
        R"("relation":")" + relation +
        R"("},"hits":[{"_source":{"volumeID":"vol_x","runid":4}}]}}}})");
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ(r->Aggregations.Latest.Hits.Total, 3);
    ASSERT_EQ(r->Aggregations.Latest.Hits.Hits.size(), 1u);
    EXPECT_EQ(r->Aggregations.Latest.Hits.Hits[0].Source.RunID, 4u);
  }
  // A total object whose value is a string is refused with a JSON-pointer path, in a different
  // form from the dotted key paths of record errors.
  r = DecodeLatestFullRun(
      R"({"aggregations":{"latest":{"hits":{"total":{"relation":"eq","value":"1"}}}}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "/aggregations/latest/hits/total: want a number in \"value\"");

  // An error inside a hit's source carries the full dotted path from the response's root.
  r = DecodeLatestFullRun(
      R"({"aggregations":{"latest":{"hits":{"total":1,"hits":[{"_source":{"runid":1.5}}]}}}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().String(),
              testing::HasSubstr("key \"aggregations.latest.hits.hits[0]._source.runid\""));
}

TEST(Documents, StatResponseReadsNumbersAsFloatingPoint) {
  struct StatCase {
    const char* name;
    const char* json;
    double total;
    double used;
  };
  // Totals and used sizes are doubles, so exponents and fractions are read, a null value reads as
  // 0, and a total of 2^64 is kept as a double.
  const StatCase cases[] = {
      {"integers", R"({"hits":{"total":12},"aggregations":{"usedsize":{"value":1500000000}}})", 12,
       1.5e9},
      {"exponent and fraction",
       R"({"hits":{"total":1.2e1},"aggregations":{"usedsize":{"value":1.5E9}}})", 12, 1.5e9},
      {"fraction", R"({"hits":{"total":0},"aggregations":{"usedsize":{"value":0.1}}})", 0, 0.1},
      {"no matching files", R"({"hits":{"total":0},"aggregations":{"usedsize":{"value":null}}})", 0,
       0},
      {"huge", R"({"hits":{"total":18446744073709551616},"aggregations":{}})",
       18446744073709551616.0, 0},
      {"typeless exact count",
       R"({"hits":{"total":{"value":12,"relation":"eq"}},"aggregations":{"usedsize":{"value":3}}})",
       12, 3},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<StatReponse> r = DecodeStatReponse(c.json);
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ(r->Hits.Total, c.total);
    EXPECT_EQ(r->Aggregations.UsedSize.Value, c.used);
  }
  // Digit strings like this one once took RapidJSON's exact conversion into undefined
  // behaviour; they are read with the default conversion.
  Result<StatReponse> long_digits =
      DecodeStatReponse(R"({"hits":{"total":18446744073709551615598789.4294296}})");
  ASSERT_TRUE(long_digits.has_value()) << long_digits.error().String();
  // The slack of 1e10 is small next to a value near 1.8e25, so only the parse, not the last
  // digits, is checked.
  EXPECT_NEAR(long_digits->Hits.Total, 1.8446744073709552e25, 1e10);

  Result<StatReponse> bad = DecodeStatReponse(R"({"hits":{"total":"12"}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().String(),
            "StatReponse: key \"hits.total\": got a string, but a number is expected");

  // A count that is only a lower bound would store a wrong number of files.
  bad = DecodeStatReponse(R"({"hits":{"total":{"value":10000,"relation":"gte"}}})");
  ASSERT_FALSE(bad.has_value());
  // A lower-bound total is refused here, unlike in LatestFullRun, because this count is stored.
  EXPECT_EQ(bad.error().String(),
            "/hits/total is only a lower bound, not a count: the search must track total hits");
}

TEST(Documents, PrintsWithFieldNames) {
  FileJSON f;
  f.EFLID = {1, 2, 3};
  f.FileID = "";
  f.VolumeID = "vol_v";
  f.Mode = 2147483648u;
  f.IsDir = true;
  f.Size = -1;
  f.Action = "Create";
  // %+v prints each field's name and value in declaration order, with strings bare, so an empty
  // FileID shows as "FileID:". Mode prints unsigned, 2147483648, although the document writes it
  // signed.
  EXPECT_EQ(strfmt::Sprintf("FileID is missing!!! couldn't update : %+v", f),
            "FileID is missing!!! couldn't update : {EFLID:[1 2 3] FileID: ParentID: "
            "VolumeID:vol_v LastFullRunID:0 ScannerRunID:0 RunID:0 Name: IsDir:true DeviceID:0 "
            "Inode:0 NumLink:0 Mode:2147483648 UID: UserName: GID:0 RDeviceID:0 Size:-1 "
            "BlockSize:0 Blocks:0 Type: AccessTime:0 ModifiedTime:0 CTime:0 Action:Create}");

  LatestFullRun run;
  run.Aggregations.Latest.Hits.Total = 1;
  run.Aggregations.Latest.Hits.Hits.push_back({});
  run.Aggregations.Latest.Hits.Hits[0].Source.ID = "vol_a";
  run.Aggregations.Latest.Hits.Hits[0].Source.RunID = 4;
  // %v prints nested structs as braces without names, so the empty strings of the source leave a
  // run of spaces between vol_a and the zeros.
  EXPECT_EQ(strfmt::Sprintf("Run is %v", run),
            "Run is {{{{1 [{{vol_a     0 0 0 0 0 false 0 4}}]}}}}");
}

TEST(Documents, IndexMappings) {
  // The mappings are compared as exact strings, so property order matters. efl_id, filemode and
  // gid are integer, matching the signed 32-bit form the encoder writes, and the times are dates
  // in epoch_second format.
  EXPECT_EQ(VolumeSummaryMapping(),
            R"({"mappings":{"_doc":{"properties":{"fileID":{"type":"keyword"},)"
            R"("volumeID":{"type":"keyword"},"volumeName":{"type":"keyword"},)"
            R"("serverName":{"type":"keyword"},"poolName":{"type":"keyword"},)"
            R"("files":{"type":"long"},"size":{"type":"long"},"notInUseSize":{"type":"long"},)"
            R"("usedSize":{"type":"long"},"lastScannedTime":{"type":"long"},)"
            R"("is_incremental":{"type":"boolean"},"runid":{"type":"long"},)"
            R"("scannerrunid":{"type":"long"}}}}})");
  EXPECT_EQ(FileInfoMapping(),
            R"({"mappings":{"_doc":{"properties":{"efl_id":{"type":"integer"},)"
            R"("fileid":{"type":"keyword"},"parentid":{"type":"keyword"},)"
            R"("volid":{"type":"keyword"},"runid":{"type":"long"},)"
            R"("fileName":{"type":"keyword"},"lastfullrunid":{"type":"long"},)"
            R"("scannerrunid":{"type":"long"},"isDir":{"type":"boolean"},)"
            R"("dev":{"type":"long"},"inode":{"type":"long"},"num_link":{"type":"long"},)"
            R"("filemode":{"type":"integer"},"uid":{"type":"keyword"},)"
            R"("user_name":{"type":"keyword"},"gid":{"type":"integer"},)"
            R"("rdev":{"type":"long"},"size":{"type":"long"},"blksize":{"type":"long"},)"
            R"("blocks":{"type":"long"},"fileType":{"type":"keyword"},)"
            R"("accessTime":{"type":"date","format":"epoch_second"},)"
            R"("modifiedTime":{"type":"date","format":"epoch_second"},)"
            R"("ctime":{"type":"date","format":"epoch_second"},)"
            R"("action":{"type":"keyword"}}}}})");
  EXPECT_EQ(StatusSummaryMapping(),
            R"({"mappings":{"_doc":{"properties":{"volumeID":{"type":"keyword"},)"
            R"("agentName":{"type":"keyword"},"volumeName":{"type":"keyword"},)"
            R"("lastScannedTime":{"type":"long"},"runid":{"type":"long"},)"
            R"("scannerrunid":{"type":"long"},)"
            R"("startTime":{"type":"date","format":"epoch_second"},)"
            R"("endTime":{"type":"date","format":"epoch_second"},)"
            R"("status":{"type":"keyword"},"description":{"type":"keyword"}}}}})");
}

// The exact key wins over one that matches only ignoring case; no two fields of the service's
// records differ only in case, so a record made for the test shows it (with short keys and
// with keys longer than eight bytes, which are compared differently).
TEST(DocumentsCodec, ExactKeyBeforeCaseInsensitiveMatch) {
  struct Keys {
    std::string lower;
    std::string upper;
    std::string long_lower;
    std::string long_upper;
  };
  using internal::Kind;
  // A table built here, in which two pairs of fields differ only in letter case. One pair has keys
  // of two bytes and the other keys longer than eight bytes, so both ways of comparing keys are
  // used.
  const internal::FieldDesc fields[] = {
      internal::MakeField("Lower", "id", Kind::kString, false,
                          [](void* r) -> void* { return &static_cast<Keys*>(r)->lower; }),
      internal::MakeField("Upper", "ID", Kind::kString, false,
                          [](void* r) -> void* { return &static_cast<Keys*>(r)->upper; }),
      internal::MakeField("LongLower", "lastscannedtime", Kind::kString, false,
                          [](void* r) -> void* { return &static_cast<Keys*>(r)->long_lower; }),
      internal::MakeField("LongUpper", "lastScannedTime", Kind::kString, false,
                          [](void* r) -> void* { return &static_cast<Keys*>(r)->long_upper; }),
  };
  const internal::RecordDesc desc{"Keys", fields, std::size(fields)};
  struct KeyCase {
    const char* json;
    Keys want;
  };
  // For {"iD":"x","ID":"u"}, iD has no exact match and goes to the first field equal ignoring
  // case, lower, while ID matches upper exactly. The two long-key orders show that the result does
  // not depend on which member comes first.
  const KeyCase cases[] = {
      {R"({"ID":"u","id":"l"})", {"l", "u", "", ""}},
      // No exact match: the first field equal ignoring case.
      {R"({"Id":"x","LASTSCANNEDTIME":"y"})", {"x", "", "y", ""}},
      {R"({"iD":"x","ID":"u"})", {"x", "u", "", ""}},
      {R"({"lastScannedTime":"u","lastscannedtime":"l"})", {"", "", "l", "u"}},
      {R"({"lastscannedtime":"l","lastScannedTime":"u"})", {"", "", "l", "u"}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.json);
    Keys k;
    // DecodeRecord is the full decoder, called directly with the table above and the address of a
    // Keys record.
    Result<void> r = internal::DecodeRecord(c.json, desc, &k);
    ASSERT_TRUE(r.has_value()) << r.error().String();
    EXPECT_EQ(k.lower, c.want.lower);
    EXPECT_EQ(k.upper, c.want.upper);
    EXPECT_EQ(k.long_lower, c.want.long_lower);
    EXPECT_EQ(k.long_upper, c.want.long_upper);
  }
}

// Documents byte for byte for records that reach every branch of the writer: every escape and
// control character, multi-byte and invalid UTF-8, strings around the eight-byte words the
// writer copies, the widest numbers of every kind, and members left out or kept at zero.
TEST(Documents, TrickyRecordsKeepTheirBytes) {
  FileJSON f;
  // The minimum gives 0, 4294967295 gives -1 and -2147483649 gives 2147483647, each from its low
  // 32 bits.
  f.EFLID = {std::numeric_limits<std::int64_t>::min(), 4294967295, -2147483649};
  // Ids of exactly eight and seven bytes, and an eight-byte one followed by a quote, hit the edges
  // of the writer's eight-byte copies.
  f.FileID = "12345678";
  f.ParentID = "1234567";
  f.VolumeID = "abcdefgh\"";
  f.LastFullRunID = std::numeric_limits<std::uint32_t>::max();
  f.ScannerRunID = 1;
  f.Name = std::string("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f end\0z", 22);
  f.IsDir = true;
  f.DeviceID = std::numeric_limits<std::uint64_t>::max();
  f.NumLink = 1;
  // 0x80000000 is the smallest mode written negative, -2147483648.
  f.Mode = 0x80000000u;
  f.UID = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Each invalid byte becomes its own U+FFFD: two after x, three after y, and four after z plus
  // one more for the final 0xFF.
  f.UserName = "x\xC0\xAFy\xED\xA0\x80z\xF4\x90\x80\x80\xFF";
  f.GID = 4294967294u;
  f.RDeviceID = 1;
  f.Size = std::numeric_limits<std::int64_t>::min();
  f.BlockSize = std::numeric_limits<std::int64_t>::max();
  f.Blocks = -1;
  // Fourteen letters and dashes followed by 0x1f make 15 bytes, so the control byte is the last
  // byte of a second, partial word.
  f.Type = "fifteen-bytes-\x1f";
  f.ModifiedTime = -1700000000;
  f.CTime = 1;

  volumeInfo v;
  // 0x7f is written unescaped while 0x1e is escaped, so both sides of the control range are
  // covered.
  v.ServerName = "\x7f\x1e";
  v.UsedSize = std::numeric_limits<std::uint64_t>::max();
  v.LastScannedTime = std::numeric_limits<std::int64_t>::min();
  v.IsIncr = true;
  v.RunID = std::numeric_limits<std::uint32_t>::max();

  // The empty chunk still writes "files":[], and each empty record in the second chunk still gets
  // its efl_id.
  fileChunks empty{"v", -1, {}};
  fileChunks two{"v", 0, {FileJSON{}, FileJSON{}}};
  two.Files[1].Action = "Delete";

  ScannerStatus s;
  s.AgentName = "agent \"one\"";
  s.StartTime = -1;
  s.Description = "line\nbreak";
  VolumeScanStatusUpdate u;
  u.Status = "completed";
  u.ScannerRunID = 4294967295u;
  VolMetadataUpdate m;
  m.ID = "vol_x";
  m.Size = 18446744073709551615u;

  struct Want {
    const char* name;
    std::string got;
    std::string want;
  };
  // Zero members such as inode and accessTime are left out of the file record only; the summary,
  // status and update documents keep their zeros.
  const Want cases[] = {
      {"file record", Encode(f),
       "{\"efl_id\":[0,-1,2147483647],\"fileid\":\"12345678\","
       "\"parentid\":\"1234567\",\"volid\":\"abcdefgh\\\"\",\"lastfullrunid\":4294967295,"
       "\"scannerrunid\":1,\"fileName\":\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001F\x7F "
       "end\\u0000z\\u0000\","
       "\"isDir\":true,\"dev\":18446744073709551615,\"num_link\":1,"
       "\"filemode\":-2147483648,\"uid\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\","
       "\"user_name\":"
       "\"x\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\","
       "\"gid\":-2,\"rdev\":1,\"size\":-9223372036854775808,\"blksize\":9223372036854775807,"
       "\"blocks\":-1,\"fileType\":\"fifteen-bytes-\\u001F\","
       "\"modifiedTime\":-1700000000,\"ctime\":1}"},
      {"volume summary", Encode(v),
       "{\"volumeID\":\"\",\"fileID\":\"\",\"serverName\":\"\x7F\\u001E\","
       "\"volumeName\":\"\",\"poolName\":\"\",\"files\":0,\"size\":0,"
       "\"notInUseSize\":0,\"usedSize\":18446744073709551615,"
       "\"lastScannedTime\":-9223372036854775808,\"is_incremental\":true,"
       "\"scannerrunid\":0,\"runid\":4294967295}"},
      {"chunk without records", Encode(empty), "{\"volumeID\":\"v\",\"chunkNo\":-1,\"files\":[]}"},
      {"chunk of two records", Encode(two),
       "{\"volumeID\":\"v\",\"chunkNo\":0,\"files\":[{\"efl_id\":[0,"
       "0,0]},{\"efl_id\":[0,0,0],\"action\":\"Delete\"}]}"},
      {"status", Encode(s),
       "{\"agentName\":\"agent \\\"one\\\"\",\"volumeID\":\"\","
       "\"volumeName\":\"\",\"lastScannedTime\":0,\"runid\":0,"
       "\"scannerrunid\":0,\"startTime\":-1,\"endTime\":0,\"status\":\"\","
       "\"description\":\"line\\nbreak\"}"},
      {"status update", Encode(u),
       "{\"agentName\":\"\",\"scannerrunid\":4294967295,\"endTime\":0,"
       "\"status\":\"completed\",\"description\":\"\"}"},
      {"statistics update", Encode(m),
       "{\"volumeID\":\"vol_x\",\"serverName\":\"\",\"volumeName\":\"\","
       "\"poolName\":\"\",\"files\":0,\"usedSize\":18446744073709551615,"
       "\"scannerrunid\":0,\"runid\":0}"},
  };
  for (const Want& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }

  // Numbers are written in pieces of eight digits: every length and the edges between them.
  std::vector<std::int64_t> numbers = {std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max()};
  // p runs from 10^0 to 10^18. For each value it adds p-1, p, p+1, 2p+3 and 4294967295 mod p, each
  // with its negative, so every digit count from 1 to 19 and the edges between them are written.
  // For p = 100 these are 99, 100, 101, 203 and 95.
  std::int64_t p = 1;
  for (int digits = 1; digits <= 19; ++digits) {
    for (std::int64_t n : {p - 1, p, p + 1, 2 * p + 3, 4294967295 % p}) {
      numbers.push_back(n);
      numbers.push_back(-n);
    }
    if (digits < 19) p *= 10;
  }
  for (std::int64_t n : numbers) {
    // Zero is skipped because a zero size is left out of the document, so the expected text would
    // not match.
    if (n == 0) continue;
    FileJSON sized;
    sized.Size = n;
    EXPECT_EQ(Encode(sized), R"({"efl_id":[0,0,0],"size":)" + std::to_string(n) + "}");
  }

  // A name far longer than a usual document, with an escape in every third byte.
  FileJSON big;
  std::string want = R"({"efl_id":[0,0,0],"fileName":")";
  // 5000 repeats make a 15000-byte name with a quote in every third byte; each quote grows by one
  // byte when escaped. The leading "x" checks that EncodeTo appends.
  for (int i = 0; i < 5000; ++i) {
    big.Name += "ab\"";
    want += "ab\\\"";
  }
  want += "\"}";
  std::string body = "x";
  EncodeTo(body, big);
  EXPECT_EQ(body, "x" + want);
}

// Decoding takes a fast path for the usual text and leaves everything else to the RapidJSON
// decoder. Wherever a fast path gives a record, the RapidJSON decoder must give the same one:
// checked for each fast decoder on payloads in many forms and on every one-byte change of them.
using FastDecoder = bool (*)(std::string_view, const internal::RecordDesc&, void*);

// The simdjson decoder reading the text where it lies, followed by the room it needs filled
// with bytes that look like JSON: a quote, then the text over again. Wherever the text ends, in
// a key or anywhere else, these bytes must change nothing.
bool DecodeInPlaceBeforeLookalikes(std::string_view json, const internal::RecordDesc& desc,
                                   void* record) {
  // The buffer holds the text, then a quote, then bytes of the text taken from position
  // buffer.size() % json.size(), until SIMDJSON_PADDING bytes follow the text. An empty text is
  // followed by quotes only.
  std::string buffer(json);
  buffer += '"';
  while (buffer.size() < json.size() + simdjson::SIMDJSON_PADDING) {
    buffer += json.empty() ? '"' : json[buffer.size() % json.size()];
  }
  // The view covers only the text, while the size argument spans the whole buffer, so the decoder
  // may read the lookalike bytes but must not treat them as part of the text.
  return internal::TryDecodeRecordSimd(std::string_view(buffer.data(), json.size()), buffer.size(),
                                       desc, record);
}

struct NamedDecoder {
  const char* name;
  FastDecoder decode;
};
// By default every CompareDecodersOnChanges call runs both entries.
constexpr NamedDecoder kFastDecoders[] = {
    {"simdjson", &internal::TryDecodeRecordSimd},
    {"simdjson in place", &DecodeInPlaceBeforeLookalikes},
};

// Returns 1 when the fast decoder accepts the text, and then requires the full decoder to succeed
// with an equal record; returns 0 when the fast path declines, leaving nothing to compare.
template <typename T>
int CompareDecoders(FastDecoder decode, const std::string& payload) {
  // The null pointer serves only to pick the table for T.
  const internal::RecordDesc& desc = internal::TableOf(static_cast<const T*>(nullptr));
  T fast;
  if (!decode(payload, desc, &fast)) return 0;
  T full;
  Result<void> r = internal::DecodeRecord(payload, desc, &full);
  EXPECT_TRUE(r.has_value()) << testing::PrintToString(payload) << ": " << r.error().String();
  EXPECT_TRUE(fast == full) << testing::PrintToString(payload);
  return 1;
}

template <typename T>
void CompareDecodersOnChanges(const std::string& seed,
                              std::span<const NamedDecoder> decoders = kFastDecoders) {
  SCOPED_TRACE(seed);
  const std::string replacements[] = {
      "\"", "\\", "0", "9", "-", " ", ",", ":",  "}", "]",    "{",
      "[",  "n",  ".", "e", "E", "x", "X", "\t", "/", "\x80", std::string(1, '\0')};
  for (const NamedDecoder& d : decoders) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(CompareDecoders<T>(d.decode, seed), 1) << "the fast path should take the usual text";
    int fast = 0;
    for (std::size_t at = 0; at < seed.size(); ++at) {
      std::string text = seed;
      text.erase(at, 1);
      fast += CompareDecoders<T>(d.decode, text);
      for (const std::string& r : replacements) {
        text = seed;
        text.replace(at, 1, r);
        fast += CompareDecoders<T>(d.decode, text);
        text = seed;
        text.insert(at, r);
        fast += CompareDecoders<T>(d.decode, text);
      }
    }
    // At least one edited text must still take the fast path, or the edits would compare nothing.
    EXPECT_GT(fast, 0);
  }
}

TEST(DocumentsCodec, FastPathDecodesAsTheFullDecoder) {
  CompareDecodersOnChanges<fileChunks>(
      R"({"volumeID":"v1","chunkNo":3,"files":[{"efl_id":[1,-2,3],"fileid":"f1",)"
      R"("parentid":"p","volid":"v1","lastfullrunid":4,"scannerrunid":12,"runid":3,)"
      R"("fileName":"a\"b\\c\/d\n\u00e9.txt","isDir":false,"dev":2049,"inode":7,"num_link":1,)"
      R"("filemode":33188,"uid":"1000","user_name":"alice","gid":4294967294,"rdev":0,)"
      R"("size":-0,"blksize":4096,"blocks":8,"fileType":"file","accessTime":1700000000,)"
      R"("modifiedTime":1,"ctime":2,"action":"Create"},null,{}]})");
  // Spaced text, keys in other letter cases, ignored members and surplus list places.
  CompareDecodersOnChanges<fileChunks>(
      " { \"FILES\" : [ { \"FileName\" : \"caf\xC3\xA9\" , \"EFL_ID\" : [ 5 , null , 7 , 8 , "
      "\"x\" ] , \"extra\" : true , \"more\" : -12 , \"Size\" : null , \"size\" : 9 } ] , "
      "\"chunkNo\" : 9223372036854775807 , \"volumeid\" : \"\" } \n");
  CompareDecodersOnChanges<LatestFullRun>(
      R"({"took":3,"aggregations":{"latest":{"hits":{"total":2,"hits":[{"_source":)"
      R"({"volumeID":"vol_a","files":12,"is_incremental":true,"runid":9}},null]}}}})");
  // A total at the signed 64-bit minimum, read into a double.
  CompareDecodersOnChanges<StatReponse>(
      R"({"hits":{"total":-9223372036854775808},"aggregations":{"usedsize":{"value":123}}})");
}

// Less usual forms the simdjson path reads itself: numbers with a fraction or an exponent where
// both parsers round alike, containers under unknown keys, escaped keys and surrogate pairs,
// repeated keys.
TEST(DocumentsCodec, SimdPathReadsMoreFormsAsTheFullDecoder) {
  // Both entries are simdjson decoders, so the whole set runs on each seed.
  const std::span<const NamedDecoder> simd(kFastDecoders);
  CompareDecodersOnChanges<StatReponse>(
      R"({"took":3,"_shards":{"total":1,"skipped":[0,-1.5e-3,"s",true,null,{"a":[[]]}]},)"
      R"("hits":{"total":1.5e3},"aggregations":{"usedsize":{"value":123.456}}})",
      simd);
  CompareDecodersOnChanges<fileChunks>(
      R"({"volumeID":"a","volume\u0049D":"b","files":[{"size":1}],"files":[null,)"
      R"({"fileName":"\ud83d\ude00 \u00e9","efl_id":[1,2],"efl_id":[3],"dev":1}]})",
      simd);
  CompareDecodersOnChanges<LatestFullRun>(
      R"({"aggregations":{"latest":{"hits":{"total":1}}},"aggregations":{"latest":{}}})", simd);

  // Numbers near the edges of both parsers' rounding, and strings RapidJSON reads its own way;
  // each is either left to RapidJSON or read as it reads it.
  const std::string values[] = {"0.1",
                                "-0.0",
                                "1e22",
                                "1e23",
                                "123456789012345.6",
                                "1234567890123456.7",
                                "5e-324",
                                "1.7976931348623157e308",
                                "2e308",
                                "9007199254740993",
                                "18446744073709551616",
                                "0e999",
                                "1E+2",
                                "-9223372036854775809",
                                "1.0000000000000000000001"};
  // Each value is tried in a known number field and under an ignored key. Either path may take it,
  // so the count is not checked, but a value the fast path accepts must equal the full decoder's
  // result.
  for (const std::string& v : values) {
    CompareDecoders<StatReponse>(internal::TryDecodeRecordSimd,
                                 R"({"aggregations":{"usedsize":{"value":)" + v + "}}}");
    CompareDecoders<StatReponse>(internal::TryDecodeRecordSimd,
                                 R"({"ignored":)" + v + R"(,"hits":{"total":2}})");
  }
  const std::string strings[] = {R"("\ud83d")",      R"("\ude00")",          R"("\ud83d\u0041")",
                                 "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"a\x01\""};
  for (const std::string& v : strings) {
    CompareDecoders<fileChunks>(internal::TryDecodeRecordSimd, R"({"volumeID":)" + v + "}");
    CompareDecoders<fileChunks>(internal::TryDecodeRecordSimd, R"({"x":)" + v + "}");
  }
  // A NUL byte ends the text for RapidJSON; simdjson must not read past it either.
  using namespace std::string_literals;
  const std::string nuls[] = {"{\"chunkNo\":1\0}"s,    "{\"chunkNo\":1}\0"s,
                              "{\"files\":[null\0]}"s, "{\"x\":true\0,\"chunkNo\":2}"s,
                              "{\"x\":-1.5\0}"s,       "{\"volumeID\":\"a\0b\"}"s,
                              "{\0\"chunkNo\":1}"s,    "{\"x\":null\0}"s};
  // Every NUL text must be declined, so it is left to the full decoder, which stops at the NUL.
  for (const std::string& text : nuls) {
    EXPECT_EQ(CompareDecoders<fileChunks>(internal::TryDecodeRecordSimd, text), 0)
        << testing::PrintToString(text);
  }
  // Deep values under unknown keys: read through or left, never a crash.
  for (int depth : {10, 100, 2000}) {
    const std::string deep = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    CompareDecoders<fileChunks>(internal::TryDecodeRecordSimd, deep);
  }
}

// The simdjson path reads the usual integers from the text eight digits at a time: every
// length up to twenty digits, the edges of each field's range and the forms next to the usual
// one, in each kind of integer field and in each place of efl_id, must be read as RapidJSON
// reads them or left to it.
TEST(DocumentsCodec, SimdPathReadsIntegersAsTheFullDecoder) {
  std::vector<std::string> numbers = {"0",
                                      "-0",
                                      "00",
                                      "01",
                                      "-01",
                                      "-",
                                      "1.0",
                                      "1e2",
                                      "1E2",
                                      "12a",
                                      "1-",
                                      "--1",
                                      "4294967295",
                                      "4294967296",
                                      "-2147483648",
                                      "-2147483649",
                                      "9223372036854775807",
                                      "9223372036854775808",
                                      "-9223372036854775808",
                                      "-9223372036854775809",
                                      "18446744073709551615",
                                      "18446744073709551616"};
  std::string ascending;
  // For n from 1 to 20 this adds the n-digit text 123456789123..., n nines and 10^(n-1), each with
  // its negative. Twenty nines exceed even the unsigned 64-bit range.
  for (int n = 1; n <= 20; ++n) {
    ascending += static_cast<char>('1' + (n - 1) % 9);
    for (const std::string& digits :
         {ascending, std::string(n, '9'), "1" + std::string(n - 1, '0')}) {
      numbers.push_back(digits);
      numbers.push_back("-" + digits);
    }
  }
  // Where a number stands: each kind of integer field, each place of efl_id, and the bytes
  // that may or may not end it.
  const std::string forms[] = {R"({"dev":#})",           R"({"runid":#,"gid":1})",
                               R"({"filemode":#})",      R"({"size":# })",
                               R"({"blocks":#
})",           R"({"efl_id":[#,2,3]})",
                               R"({"efl_id":[1,#,3]})",  R"({"efl_id":[1,2,#]})",
                               R"({"efl_id":[#]})",      R"({"efl_id":[1,#,3,4]})",
                               R"({"efl_id":[ #,2,3]})", R"({"efl_id":[1,2,# ]})",
                               R"({"efl_id":[1,2,#]]})", R"({"efl_id":[1,2,#}})"};
  // Each form holds one '#', which is replaced by the number. The forms also vary the byte after
  // the number, including space, newline, a third place and malformed closers such as "]]" and
  // "}}".
  int fast = 0;
  for (const std::string& form : forms) {
    for (const std::string& number : numbers) {
      std::string text = form;
      text.replace(text.find('#'), 1, number);
      fast += CompareDecoders<FileJSON>(internal::TryDecodeRecordSimd, text);
    }
  }
  EXPECT_GT(fast, 0);

  // The usual forms are read by the fast path itself, at every length it reads.
  for (const char* text : {R"({"efl_id":[12345678,-3,0],"size":1234567890123456})",
                           R"({"dev":7,"inode":123456789,"gid":4294967295,"ctime":-1})"}) {
    EXPECT_EQ(CompareDecoders<FileJSON>(internal::TryDecodeRecordSimd, text), 1) << text;
  }
}

}  // namespace
}  // namespace agg::aggregation
