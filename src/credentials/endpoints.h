// Where the credentials library sends its requests, in one place.
//
// The instance-metadata address and the token-service host are deployment facts, not protocol:
// they live here so that a change of cloud region or of metadata address is one edit.
#pragma once

#include <cstdint>
#include <string_view>

namespace credentials {

// Base URL of the instance-metadata service's credential listing: plain HTTP to the link-local
// metadata address. A GET of this URL names the instance's role; a GET of this URL followed by
// the role name gives the role's temporary keys.
inline constexpr std::string_view kSecurityCredURL =
    "http://169.254.169.254/latest/meta-data/pvk/security-credentials/";

// Host of the security-token service (role assumption and key-pair session keys).
inline constexpr std::string_view kStsEndpoint = "sts.torvanecloud.com";

// API version sent with every token-service request.
inline constexpr std::string_view kStsAPIVersion = "2015-04-01";

// Session lifetime asked for when the configuration asks for none, in seconds; also the longest
// lifetime the token service grants.
inline constexpr int64_t defaultDurationSeconds = 3600;
// The shortest session lifetime the token service grants, in seconds.
inline constexpr int64_t kMinDurationSeconds = 900;

}  // namespace credentials
