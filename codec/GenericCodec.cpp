/*
 * Builds the failure texts the generic decoder reports for a mismatched field count or a tag it
 * rejects.
 */
#include "codec/GenericCodec.hpp"

namespace zarn::codec {

std::string fieldArraySizeMessage(std::int64_t expected, std::int64_t got) {
  return "Expected array of size " + std::to_string(expected) + ", got " + std::to_string(got);
}

std::string constructorTagMessage(std::int64_t tag, std::int64_t constructors) {
  // The number shown is the tag as read, not the decoded index; only a count of exactly 1 takes
  // the singular.
  return "Invalid constructor tag " + std::to_string(tag) + " for a type of " +
         std::to_string(constructors) + (constructors == 1 ? " constructor" : " constructors");
}

}  // namespace zarn::codec
