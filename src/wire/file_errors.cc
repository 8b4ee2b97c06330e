/*
 * Hands out the error pair of a schema file, made the first time its path is asked for and shared
 * by later calls. The named accessors below are thin wrappers: they pick a path and return one
 * half of that path's pair. The texts are the same for every path, so it is the Error object, not
 * its message, that belongs to one file.
 */
#include "wire/file_errors.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <map>
#include <string>

#include "base/proto/buffer.h"

namespace quorv::wire {

const FileErrors& ErrorsOfFile(std::string_view file) {
  // Guards the map for the whole lookup and insert, so two threads asking for a new path at once
  // cannot both create its pair. The returned reference is read after the lock is gone, which
  // works because an entry is not changed once it is in the map.
  static absl::Mutex mu;
  // Node-based, so references handed out stay valid as files are added.
  static auto* files = new std::map<std::string, FileErrors, std::less<>>();
  absl::MutexLock lock(&mu);
  // The transparent std::less<> lets a string_view be looked up directly; a std::string is built
  // only when a new path is inserted.
  auto it = files->find(file);
  if (it == files->end()) {
    it = files
             ->emplace(std::string(file), FileErrors{errors::Plain("proto: negative length found during unmarshaling"),
                                                     errors::Plain("proto: integer overflow")})
             .first;
  }
  return it->second;
}

// Forwards to the Buffer's own value, so there is one end-of-input error rather than one per
// schema file.
const Error& ErrUnexpectedEOF() { return proto::ErrUnexpectedEOF(); }

namespace prompb {
const Error& ErrInvalidLengthTypes() { return ErrorsOfFile(kPromTypesFile).invalid_length; }
const Error& ErrIntOverflowTypes() { return ErrorsOfFile(kPromTypesFile).int_overflow; }
const Error& ErrInvalidLengthRemote() { return ErrorsOfFile(kPromRemoteFile).invalid_length; }
const Error& ErrIntOverflowRemote() { return ErrorsOfFile(kPromRemoteFile).int_overflow; }
const Error& ErrInvalidLengthQuorv() { return ErrorsOfFile(kPromQuorvFile).invalid_length; }
const Error& ErrIntOverflowQuorv() { return ErrorsOfFile(kPromQuorvFile).int_overflow; }
}  // namespace prompb

namespace metricsingesterpb {
const Error& ErrInvalidLengthMetricsIngester() { return ErrorsOfFile(kMetricsIngesterFile).invalid_length; }
const Error& ErrIntOverflowMetricsIngester() { return ErrorsOfFile(kMetricsIngesterFile).int_overflow; }
}  // namespace metricsingesterpb

namespace gatewaypb {
const Error& ErrInvalidLengthGateway() { return ErrorsOfFile(kGatewayFile).invalid_length; }
const Error& ErrIntOverflowGateway() { return ErrorsOfFile(kGatewayFile).int_overflow; }
}  // namespace gatewaypb

namespace legacyprompb {
// Lookup goes by the text of the path, so a literal works as well as a constant. These accessors
// share their names with those in prompb, but the different directory in the path gives them a
// separate pair.
const Error& ErrInvalidLengthTypes() { return ErrorsOfFile("legacyprompb/types.proto").invalid_length; }
const Error& ErrIntOverflowTypes() { return ErrorsOfFile("legacyprompb/types.proto").int_overflow; }
const Error& ErrInvalidLengthRemote() { return ErrorsOfFile("legacyprompb/remote.proto").invalid_length; }
const Error& ErrIntOverflowRemote() { return ErrorsOfFile("legacyprompb/remote.proto").int_overflow; }
}  // namespace legacyprompb

namespace onpremgatewaypb {
const Error& ErrInvalidLengthOnpremgateway() {
  return ErrorsOfFile("onpremgatewaypb/onpremgateway.proto").invalid_length;
}
const Error& ErrIntOverflowOnpremgateway() { return ErrorsOfFile("onpremgatewaypb/onpremgateway.proto").int_overflow; }
}  // namespace onpremgatewaypb

}  // namespace quorv::wire
