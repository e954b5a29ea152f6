// The jail description record: what the jail wrapper needs to know of one command build step,
// written as one CBOR data item into the file whose path is the wrapper's first argument.
//
// Bytes (every header in its shortest form; no tag, no indefinite length, nothing after it):
//
//   JailInfo     85 | jailArgs | jailFileName | jailLimits | jailEnv | jailPaths
//   jailArgs     array of n (80+n ...) of text strings, in list order
//   jailFileName text string (60+len ...), length in UTF-8 bytes
//   JailLimits   82 | limitsBuildDir (text) | limitsMemory (major 0, or major 1 with -1-value)
//   jailEnv      map of n pairs (a0+n ...), text key then text value, keys ascending by bytes
//   jailPaths    as jailArgs
//
// The codec is compiled once, in ServerJail.cpp and ServerJailDecode.cpp; callers use the entry
// points below.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "codec/GetT.hpp"
#include "codec/HyloList.hpp"
#include "codec/Incremental.hpp"

namespace zarn::realize {

// ORDER: the field order is the encoding's.
struct JailLimits {
  // The build step's temporary build directory, the wrapper's working directory.
  std::string limitsBuildDir;
  // The plan's memory limit for linux-x86-64 (or its default), carried as the plan gives it.
  std::int64_t limitsMemory = 0;
  friend bool operator==(const JailLimits&, const JailLimits&) = default;
};

// ORDER: the field order is the encoding's.
struct JailInfo {
  // The wrapper's own arguments (`--jail-arg` values in command-line order).
  codec::StrictList<std::string> jailArgs;
  // The last path component of the description file itself (it begins with "jail-").
  std::string jailFileName;
  JailLimits jailLimits;
  // The build command's environment, name to value.
  std::map<std::string, std::string> jailEnv;
  // Host paths the command needs: install directories of the dependencies in ascending package
  // order, then the plan's extra paths in their own order.
  codec::StrictList<std::string> jailPaths;
  friend bool operator==(const JailInfo&, const JailInfo&) = default;
};

// Hands the record's bytes to `sink` in order, each header and each string as it is produced.
// Cannot fail by itself; a failing sink's exception goes on unchanged.
void encodeJailInfo(const JailInfo& info, const codec::ChunkConsumer& sink);
// The record's bytes as one string, written straight from the layout above (the same bytes as
// encodeJailInfo's pieces together).
std::string jailInfoBytes(const JailInfo& info);
// Appends the record to the open file `fd` in one write; a write error raises std::system_error
// naming `path`.
void writeJailInfo(int fd, const std::string& path, const JailInfo& info);

// Decoders of one record (failures are parser results with the messages of the generic record
// and container decoders; input that ends inside the record asks for more).
codec::GetT<JailInfo> decodeJailInfo();
codec::GetT<JailLimits> decodeJailLimits();

}  // namespace zarn::realize
