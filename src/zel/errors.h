// The named errors of the drive and hosting services, and the table from the services' error
// codes to them.
//
// Every failed drive-service or hosting-service call reaches the engine as one of these
// process-wide errors (see ParseError), so callers decide by identity what a failure means:
//   if (base::Is(err, zel::ErrNotFound)) ...
// Each error is its own object: two of them are never equal, and an error made later with the
// same text equals none of them. Their texts are all distinct; a few ("ErrNetworkFailed",
// "NoSuchUpload", "ERROR_EMPTY_RESPONSE") are shared with errors of the part-transfer layer,
// which are still different errors.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error/error.h"

namespace zel {

// The errors whose text is also their one service code. X(variable, text).
#define ZEL_CODE_NAMED_ERRORS(X)                                                       \
  X(ErrInvalidParameter, "InvalidParameter")                                           \
  X(ErrInvalidParameterPartInfoList, "InvalidParameter.PartInfoList")                  \
  X(ErrInvalidParameterEmpty, "InvalidParameterEmpty")                                 \
  X(ErrInvalidParameterWrongFormat, "InvalidParameterWrongFormat")                     \
  X(ErrInvalidRequestJSONFormat, "InvalidRequestJSONFormat")                           \
  X(ErrInvalidParameterNotSupported, "InvalidParameterNotSupported")                   \
  X(ErrInvalidParameterMissing, "InvalidParameterMissing")                             \
  X(ErrInvalidParameterNotMatch, "InvalidParameterNotMatch")                           \
  X(ErrInvalidParameterOutOfRange, "InvalidParameterOutOfRange")                       \
  X(ErrInvalidParameterExpired, "InvalidParameterExpired")                             \
  X(ErrInvalidResource, "InvalidResource")                                             \
  X(ErrInvalidResourceIsEmpty, "InvalidResourceIsEmpty")                               \
  X(ErrInvalidResourceUnsupported, "InvalidResourceUnsupported")                       \
  X(ErrNotEmpty, "NotEmpty")                                                           \
  X(ErrInvalidResourceStatus, "InvalidResourceStatus")                                 \
  X(ErrNotFound, "NotFound")                                                           \
  X(ErrForbidden, "Forbidden")                                                         \
  X(ErrForbiddenNoPermission, "ForbiddenNoPermission")                                 \
  X(ErrForbiddenNoPermissionFile, "ForbiddenNoPermission.File")                        \
  X(ErrForbiddenAccountNotFound, "ForbiddenAccountNotFound")                           \
  X(ErrForbiddenAccountInDebt, "ForbiddenAccountInDebt")                               \
  X(ErrForbiddenServiceRole, "ForbiddenServiceRole")                                   \
  X(ErrForbiddenRiskControl, "ForbiddenRiskControl")                                   \
  X(ErrForbiddenFileLocked, "ForbiddenFileLocked")                                     \
  X(ErrForbiddenDriveLocked, "ForbiddenDriveLocked")                                   \
  X(ErrForbiddenUpload, "ForbiddenUpload")                                             \
  X(ErrUserDisabled, "UserDisabled")                                                   \
  X(ErrForbiddenFileInTheRecycleBin, "ForbiddenFileInTheRecycleBin")                   \
  X(ErrForbiddenFileInTrashedFolder, "ForbiddenFileInTrashedFolder")                   \
  X(ErrStateConflict, "StateConflict")                                                 \
  X(ErrInternalError, "InternalError")                                                 \
  X(ErrHTTPMethodNotAllowed, "HTTPMethodNotAllowed")                                   \
  X(ErrServiceUnavailable, "ServiceUnavailable")                                       \
  X(ErrThrottling, "Throttling")                                                       \
  X(ErrIncorrectStatus, "IncorrectStatus")                                             \
  X(ErrInvalidHeader, "InvalidHeader")                                                 \
  X(ErrSignatureDoesNotMatch, "SignatureDoesNotMatch")                                 \
  X(ErrDriveRelativePathNested, "DriveRelativePathNested")                             \
  X(ErrSha1Conflict, "Sha1Conflict")                                                   \
  X(ErrLastUpdatedAtConflict, "LastUpdatedAtConflict")                                 \
  X(ErrReadBodyError, "ReadBodyError")                                                 \
  X(ErrInvalidPassword, "InvalidPassword")                                             \
  X(ErrUserAtLeastOneNormalAccountExist, "UserAtLeastOneNormalAccountExist")           \
  X(ErrIncorrectUserStatus, "IncorrectUserStatus")                                     \
  X(ErrPasswordTooSimple, "PasswordTooSimple")                                         \
  X(ErrOperationDenied, "OperationDenied")                                             \
  X(ErrOperationNotSupport, "OperationNotSupport")                                     \
  X(ErrAccessTokenInvalid, "AccessTokenInvalid")                                       \
  X(ErrAuthUncompleted, "AuthUncompleted")                                             \
  X(ErrUserNotVerified, "UserNotVerified")                                             \
  X(ErrUserForbidShare, "UserForbidShare")                                             \
  X(ErrAuthKeyInvalid, "AuthKeyInvalid")                                               \
  X(ErrShareLinkTokenInvalid, "ShareLinkTokenInvalid")                                 \
  X(ErrUserLocked, "UserLocked")                                                       \
  X(ErrAuthorizationPending, "AuthorizationPending")                                   \
  X(ErrUnauthorizedDevice, "UnauthorizedDevice")                                       \
  X(ErrAKPolicyDenied, "AKPolicyDenied")                                               \
  X(ErrTaskIsExist, "TaskIsExist")                                                     \
  X(ErrTaskIsRunning, "TaskIsRunning")                                                 \
  X(ErrTaskNotExist, "TaskNotExist")                                                   \
  X(ErrTaskFailed, "TaskFailed")                                                       \
  X(ErrUnSupportVideoFormat, "UnSupportVideoFormat")                                   \
  X(ErrVideoQualityNotFound, "VideoQualityNotFound")                                   \
  X(ErrTooManyRequests, "TooManyRequests")                                             \
  X(ErrNoSuchTemplateID, "NoSuchTemplateID")                                           \
  X(ErrCantInviteSelf, "CantInviteSelf")                                               \
  X(ErrUserPhoneNotExist, "UserPhoneNotExist")                                         \
  X(ErrUserAlreadyUseCode, "UserAlreadyUseCode")                                       \
  X(ErrPhoneAlreadyRegistered, "PhoneAlreadyRegistered")                               \
  X(ErrPhoneAlreadyUsed, "PhoneAlreadyUsed")                                           \
  X(ErrUserTypeForbidden, "UserTypeForbidden")                                         \
  X(ErrCodeTypeForbidden, "CodeTypeForbidden")                                         \
  X(ErrPhoneNotInWhiteList, "PhoneNotInWhiteList")                                     \
  X(ErrExceedDownloadCount, "ExceedDownloadCount")                                     \
  X(ErrServerIsProcessing, "ServerIsProcessing")                                       \
  X(ErrUserIsNotInvited, "UserIsNotInvited")                                           \
  X(ErrNotSupportedFileType, "NotSupportedFileType")                                   \
  X(ErrOfficePreviewNotEnabled, "OfficePreviewNotEnabled")                             \
  X(ErrUserNickNameLastUpdateTimeTooClose, "UserNickNameLastUpdateTimeTooClose")       \
  X(ErrUserDescriptionLastUpdateTimeTooClose, "UserDescriptionLastUpdateTimeTooClose") \
  X(ErrSafeBoxShareForbidden, "SafeBoxShareForbidden")                                 \
  X(ErrCreateShareForbidden, "CreateShareForbidden")                                   \
  X(ErrRobotTesting, "RobotTesting")                                                   \
  X(ErrOfficeEditNotEnabled, "OfficeEditNotEnabled")                                   \
  X(ErrSboxInsuranceNotEnabled, "SboxInsuranceNotEnabled")                             \
  X(ErrShareLinkCancelled, "ShareLink.Cancelled")                                      \
  X(ErrShareLinkExpired, "ShareLink.Expired")                                          \
  X(ErrShareLinkContentInvalid, "ShareLink.ContentInvalid")                            \
  X(ErrShareLinkForbidden, "ShareLink.Forbidden")                                      \
  X(ErrShareLinkGlobalDisabled, "ShareLink.GlobalDisabled")                            \
  X(ErrShareLinkPreviewLimitExceeded, "ShareLink.PreviewLimitExceeded")                \
  X(ErrShareLinkSaveLimitExceeded, "ShareLink.SaveLimitExceeded")                      \
  X(ErrShareLinkDownloadLimitExceeded, "ShareLink.DownloadLimitExceeded")              \
  X(ErrShareLinkSaveDownloadLimitExceeded, "ShareLink.SaveDownloadLimitExceeded")      \
  X(ErrShareLinkRequireLogin, "ShareLink.RequireLogin")                                \
  X(ErrLoginDenied, "LoginDenied")                                                     \
  X(ErrSubdomainNameExists, "SubdomainNameExists")                                     \
  X(ErrSubdomainNotEnabled, "SubdomainNotEnabled")                                     \
  X(ErrBenefitNotEnabled, "BenefitNotEnabled")                                         \
  X(ErrAuditLogNotEnabled, "AuditLogNotEnabled")                                       \
  X(ErrUserAlreadyAddedToSubdomain, "UserAlreadyAddedToSubdomain")                     \
  X(ErrNoSuchUpload, "NoSuchUpload")                                                   \
  X(ErrTooManyWalkFolders, "TooManyWalkFolders")                                       \
  X(ErrRapidProofNeed, "RapidProofNeed")                                               \
  X(ErrInvalidRapidProof, "InvalidRapidProof")                                         \
  X(ErrVideoPreviewWaitAndRetry, "VideoPreviewWaitAndRetry")                           \
  X(ErrVideoPreviewDisabled, "VideoPreviewDisabled")                                   \
  X(ErrDriveTotalSizeQuotaNeed, "DriveTotalSizeQuotaNeed")                             \
  X(ErrDriveTotalSizeLessThanUsedSize, "DriveTotalSizeLessThanUsedSize")               \
  X(ErrConcurrencyUpdateConflict, "ConcurrencyUpdateConflict")                         \
  X(ErrTimeout, "Timeout")                                                             \
  X(ErrNeedChangePassword, "NeedChangePassword")                                       \
  X(ErrBadArchive, "BadArchive")                                                       \
  X(ErrInsufficientStorage, "InsufficientStorage")                                     \
  X(ErrLimitArchive, "LimitArchive")                                                   \
  X(ErrSolidArchive, "SolidArchive")                                                   \
  X(ErrCrossAccountAccessForbidden, "CrossAccountAccessForbidden")                     \
  X(ErrCrossSubdomainAccessForbidden, "CrossSubdomainAccessForbidden")                 \
  X(ErrFilePunished, "FilePunished")                                                   \
  X(ErrShareLinkPunished, "ShareLinkPunished")                                         \
  X(ErrUserPunished, "UserPunished")                                                   \
  X(ErrUserRightsForbidden, "UserRightsForbidden")                                     \
  X(ErrDownloadRightDisabled, "DownloadRightDisabled")                                 \
  X(ErrForbiddenFileUnderSyncControl, "ForbiddenFileUnderSyncControl")                 \
  X(ErrForbiddenSrcFileUnderSyncControl, "ForbiddenSrcFileUnderSyncControl")           \
  X(ErrForbiddenTgtFileUnderSyncControl, "ForbiddenTgtFileUnderSyncControl")           \
  X(ErrSubPathMappingExist, "SubPathMappingExist")                                     \
  X(ErrParentPathMappingExist, "ParentPathMappingExist")

// The errors whose text and codes differ, or that no code maps to. X(variable, text).
#define ZEL_OTHER_NAMED_ERRORS(X)                                                 \
  X(ErrParallelUploadNotSupported, "InvalidParameterNotSupported.ParallelUpload") \
  X(ErrQuotaExhausted, "QuotaExhausted")                                          \
  X(ErrDriveQuotaExhausted, "QuotaExhausted.Drive")                               \
  X(ErrResourceExpired, "Forbidden.ResourceExpired")                              \
  X(ErrNotfoundUploadId, "NotFoundUploadID")                                      \
  X(ErrAlreadyExists, "AlreadyExist")                                             \
  X(ErrAPINotFound, "SpecificAPINotFound")                                        \
  X(ErrClearRecycleBinPartialSuccess, "ClearRecyclebinPartialSuccess")            \
  X(ErrFileNotInRecycleBinCannotDelete, "FileNotInRecycleBinCannotBeDelete")      \
  X(ErrFileSizeExceedDriveQuota, "FileSizeExceedDriveQuota")                      \
  X(ErrFileUploadIdNotFound, "ErrFileUploadIdNotFound")                           \
  X(ErrFileNotFound, "ErrFileNotFound")                                           \
  X(ErrDriveNotFound, "ErrDriveFound")                                            \
  X(ErrShareNotFound, "ErrShareNotFound")                                         \
  X(ErrUnkonwn, "UnknownError")                                                   \
  X(ErrCloudBusy, "ErrCloudBusy")                                                 \
  X(ErrNetworkFailed, "ErrNetworkFailed")                                         \
  X(ErrorEmptyResponse, "ERROR_EMPTY_RESPONSE")                                   \
  X(ErrZELTokenExpire, "ErrZELTokenExpired")                                      \
  X(ErrCloudFlowControl, "ErrCloudFlowControl")                                   \
  X(ErrServerSideTimeOut, "ErrServerSideTimeOut")                                 \
  X(ErrServerServiceUnavailable, "ErrServiceUnavailable")                         \
  X(ErrResourceNotFound, "ErrResourceNotFound")

// Turns each list entry into a declaration, so X(ErrNotFound, "NotFound") becomes extern const
// base::Error ErrNotFound; and the text goes unused here. The extern matters: without it every
// file including this header would define its own constant, and comparing by identity across files
// would fail. errors.cpp expands the same two lists to define the objects, so a new entry gets its
// declaration and its definition together and the two can't drift apart.
#define ZEL_DECLARE_NAMED_ERROR(var, text) extern const base::Error var;
// The choice of list decides how a code reaches its error. An entry in the first list is also put
// in the table under its own text, so "Throttling" finds ErrThrottling with no further work. An
// entry in the second list is only declared and defined; it needs its own emplace in makeErrMap
// before a code leads to it. Keep an error in one list only, since a name in both would be defined
// twice and fail to compile.
ZEL_CODE_NAMED_ERRORS(ZEL_DECLARE_NAMED_ERROR)
ZEL_OTHER_NAMED_ERRORS(ZEL_DECLARE_NAMED_ERROR)
#undef ZEL_DECLARE_NAMED_ERROR

// Notes on a few of them:
// - "QuotaExhausted.Drive" maps to ErrQuotaExhausted, so both quota codes are one error to every
//   caller; ErrDriveQuotaExhausted is declared for callers and produced by nothing.
// - ErrServiceUnavailable ("ServiceUnavailable") and ErrServerServiceUnavailable
//   ("ErrServiceUnavailable") are two different errors.
// - ErrorEmptyResponse is returned by callers whose call gave neither a reply nor an error.
// - The variable for unknown failures is spelled ErrUnkonwn.

// The service's error code (exact, case-sensitive) to its named error: 137 codes, 136 errors.
// Built on first use, read-only afterwards.
using ErrorMap = std::unordered_map<std::string, base::Error>;
// Look codes up with find and handle a miss, because there is no default entry: "ErrCloudBusy" and
// "FileSizeExceedDriveQuota" are texts of named errors but not keys. A dotted code isn't shortened
// to its prefix either, so "NotFound.UploadId" is found through its own entry and not through
// "NotFound". The key type is std::string with the default hash, so a string_view has to be
// converted first. The first call copies the error globals into the table, so it must not come
// from another file's static initializer, which may run before those globals exist.
const ErrorMap& zelErrMap();

}  // namespace zel
