/*
 * Turns the error code that storage puts in a reply into one of the named errors of the header, so
 * that callers can compare by identity instead of by text. The lookup table is built once, and a
 * code it lacks gives an empty error, which leaves the caller to choose one.
 */
#include "datatransfer/singlefiletransfer/zel/parttransfer/errors.h"

#include <map>
#include <string>

namespace datatransfer::singlefiletransfer::zel::parttransfer {

// The table is built on the first call, which C++ makes safe between threads, and is never freed,
// so it stays usable during process exit.
base::Error ymtErrorFor(std::string_view code) {
  // Storage error codes and the errors they stand for; two codes share one error.
  static const auto* ymtErrorMap = new std::map<std::string, base::Error, std::less<>>{
      {"FilePartNotExist", ErrFilePartNotExist},
      {"FilePartState", ErrFilePartState},
      {"ErrObjectKeyNotExist", ErrObjectKeyNotExist},
      {"ErrInvalidArgument", ErrInvalidArgument},
      {"InvalidArgument", ErrInvalidArgument},
      {"InvalidBucketName", ErrInvalidBucketName},
      {"InvalidDigest", ErrInvalidDigest},
      {"InvalidObjectName", ErrInvalidObjectName},
      {"InvalidPartOrder", ErrInvalidPartOrder},
      {"MissingArgument", ErrMissingArgument},
      {"NoSuchBucket", ErrNoSuchBucket},
      {"NoSuchKey", ErrNoSuchKey},
      {"NoSuchUpload", ErrNoSuchUpload},
      {"RequestTimeTooSkewed", ErrRequestTimeTooSkewed},
      {"RequestTimeout", ErrRequestTimeOut},
      {"DownloadTrafficRateLimitExceeded", ErrDownloadTrafficRateLimitExceeded},
      {"UploadTrafficRateLimitExceeded", ErrUploadTrafficRateLimitExceeded},
      {"MalformedXML", ErrMalformedXML},
      {"FileAlreadyExists", ErrFileAlreadyExists},
      {"ImageTooLarge", ErrImageTooLarge},
      {"ImageDamage", ErrImageDamage},
      {"EntityTooSmall", ErrEntityTooSmall},
      {"BadRequest", ErrBadRequest},
      {"ContextCompareFailed", ErrContextCompareFailed},
      {"PartNotSequential", ErrPartNotSequential},
  };
  // Matches the whole code, case included; std::less<> lets the string_view be compared without a
  // temporary std::string.
  auto it = ymtErrorMap->find(code);
  // The text may differ from the code: "BadRequest" gives an error reading "ErrBadRequest".
  return it == ymtErrorMap->end() ? base::Error() : it->second;
}

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
