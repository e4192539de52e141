// Named errors of part transfer, compared by identity; each one's text is its message.
#pragma once

#include <string_view>

#include "base/error/error.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {

// The task's context ended during a part transfer.
inline const base::Error ErrTransferStopped = base::NewError("ErrTransferStopped");
// A network failure: the request could not be sent or its reply not received.
inline const base::Error ErrNetworkFailed = base::NewError("ErrNetworkFailed");
// A storage error with status 403 whose code is not in the code map.
inline const base::Error ErrAccessDenied = base::NewError("ErrAccessDenied");

// Replies that cannot be the part asked for: a ranged GET answered without 206 and the
// matching Content-Range (200 only for a range that is the whole object), or a PUT answered
// with a status that is neither success nor a storage error.
inline const base::Error ErrUnexpectedResponse = base::NewError("ErrUnexpectedResponse");
// A part's body held fewer or more bytes than the part's size.
inline const base::Error ErrPartSizeMismatch = base::NewError("ErrPartSizeMismatch");
// Storage reported a CRC-64 for an uploaded part that differs from the bytes sent.
inline const base::Error ErrPartCrc64Mismatch = base::NewError("ErrPartCrc64Mismatch");

// The errors of storage error codes.
inline const base::Error ErrFilePartNotExist = base::NewError("FilePartNotExist");
inline const base::Error ErrFilePartState = base::NewError("FilePartState");
inline const base::Error ErrObjectKeyNotExist = base::NewError("ErrObjectKeyNotExist");
inline const base::Error ErrInvalidArgument = base::NewError("InvalidArgument");
inline const base::Error ErrInvalidBucketName = base::NewError("InvalidBucketName");
inline const base::Error ErrInvalidDigest = base::NewError("InvalidDigest");
inline const base::Error ErrInvalidObjectName = base::NewError("InvalidObjectName");
inline const base::Error ErrInvalidPartOrder = base::NewError("InvalidPartOrder");
inline const base::Error ErrMissingArgument = base::NewError("MissingArgument");
inline const base::Error ErrNoSuchBucket = base::NewError("NoSuchBucket");
inline const base::Error ErrNoSuchKey = base::NewError("NoSuchKey");
inline const base::Error ErrNoSuchUpload = base::NewError("NoSuchUpload");
inline const base::Error ErrRequestTimeTooSkewed = base::NewError("RequestTimeTooSkewed");
inline const base::Error ErrRequestTimeOut = base::NewError("RequestTimeout");
inline const base::Error ErrDownloadTrafficRateLimitExceeded =
    base::NewError("DownloadTrafficRateLimitExceeded");
inline const base::Error ErrUploadTrafficRateLimitExceeded =
    base::NewError("UploadTrafficRateLimitExceeded");
inline const base::Error ErrMalformedXML = base::NewError("MalformedXML");
inline const base::Error ErrFileAlreadyExists =
    base::NewError("The file you specified already exists and can not be overwritten.");
inline const base::Error ErrImageTooLarge = base::NewError("ImageTooLarge");
inline const base::Error ErrImageDamage = base::NewError("ImageDamage");
inline const base::Error ErrEntityTooSmall = base::NewError("ErrEntityTooSmall");
inline const base::Error ErrBadRequest = base::NewError("ErrBadRequest");
inline const base::Error ErrContextCompareFailed = base::NewError("ErrContextCompareFailed");
inline const base::Error ErrPartNotSequential = base::NewError("ErrPartNotSequential");

// The error a storage error code stands for, or an empty error for a code not in the map.
base::Error ymtErrorFor(std::string_view code);

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
