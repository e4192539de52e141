/*
 * Hands out temporary keys and renews them on demand. The base getters call currentKeys, which
 * returns the stored set while it is fresh and otherwise runs the kind's updateCredential under
 * the fetch mutex. Each kind builds a request, sends it through doAction, checks the decoded reply
 * and passes the keys to storeReply, which sets the figures that the next freshness test reads.
 * The two token-service kinds share the duration check, the request base and the sending step, and
 * sign in between; the instance role sends plain GETs to securityCredURL.
 */
#include "credentials/session_credentials.h"

#include <string_view>

#include "base/json/parser.h"
#include "base/text/text.h"
#include "credentials/do_action.h"
#include "credentials/endpoints.h"
#include "credentials/request/common_request.h"
#include "credentials/utils/utils.h"

namespace credentials {

// Used alone to ask for the role's name, and with the escaped name appended to fetch its keys.
// Nothing puts a separator between the two, so a replacement value must end with its own.
std::string securityCredURL{kSecurityCredURL};

namespace {

// Drops the fraction of a second, so fetch times and lifetimes are compared in whole seconds.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string_view kindName(base::json::Kind k) {
  switch (k) {
    case base::json::Kind::Null:
      return "null";
    case base::json::Kind::Bool:
      return "boolean";
    case base::json::Kind::Number:
      return "number";
    case base::json::Kind::String:
      return "string";
    case base::json::Kind::Array:
      return "array";
    case base::json::Kind::Object:
      return "object";
  }
  // Reached only by a value outside the cases above. With no default label, a compiler that warns
  // about unhandled enumerators can point out a kind added later.
  return "value";
}

// The reply as an object, or null for the JSON null; anything else cannot fill a record.
base::Result<base::json::Value> parseRecord(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v) return base::Fail(v.error());
  // A JSON null passes here and ends as missing fields or a missing record, which the callers
  // report in their own words.
  if (!v->IsNull() && !v->IsObject()) {
    return base::Fail(
        base::Errorf("cannot decode a JSON {} into a reply record", kindName(v->kind())));
  }
  return std::move(*v);
}

using textFields = std::initializer_list<std::pair<std::string_view, std::string*>>;

// Reads the text members `fields` of `record`: absent or null ones stay empty; a member of
// another kind cannot be decoded.
base::Error readTexts(const base::json::Value& record, textFields fields) {
  // Stops at the first member of a wrong kind. Outputs filled before it keep their text, so
  // callers must drop them all on an error.
  for (const auto& [key, out] : fields) {
    const base::json::Value* v = record.Find(key);
    if (!v || v->IsNull()) continue;
    if (!v->IsString()) {
      return base::Errorf("cannot decode a JSON {} into the text field {}", kindName(v->kind()),
                          key);
    }
    *out = v->text();
  }
  return {};
}

// Decodes a reply whose member `key` is a record holding `fields`. False when that record is
// absent (or the reply is the JSON null).
base::Result<bool> decodeNested(std::string_view body, std::string_view key, textFields fields) {
  auto record = parseRecord(body);
  if (!record) return base::Fail(record.error());
  const base::json::Value* nested = record->Find(key);
  // False is kept apart from an error so that the caller can name the missing record in its
  // message.
  if (!nested || nested->IsNull()) return false;
  if (!nested->IsObject()) {
    return base::Fail(base::Errorf("cannot decode a JSON {} into the record field {}",
                                   kindName(nested->kind()), key));
  }
  if (auto err = readTexts(*nested, fields)) return base::Fail(err);
  // True says only that the record was there and decodable; its fields may still be empty, and the
  // callers check that.
  return true;
}

// Both token-service kinds ask for a lifetime of 15 minutes to 1 hour; 0 or less asks for the
// default.
base::Result<int64_t> sessionDuration(int64_t requested, std::string_view rangeMessage) {
  // The default is also the upper limit. For example, -1 gets the default, 600 (10 minutes) is
  // refused, and a value equal to either limit passes.
  if (requested <= 0) return defaultDurationSeconds;
  if (requested < kMinDurationSeconds || requested > defaultDurationSeconds) {
    return base::Fail(base::NewError(std::string(rangeMessage)));
  }
  return requested;
}

// The request shared by both token-service kinds, without its signature.
base::Result<request::CommonRequest> stsRequest(std::string domain, std::string action,
                                                std::string accessKeyId, int64_t duration,
                                                std::chrono::system_clock::time_point now) {
  // Every request gets a nonce of its own; if none can be made, nothing is built or sent.
  auto nonce = utils::GetUUID();
  if (!nonce) return base::Fail(nonce.error());
  auto req = request::NewCommonRequest();
  req.Scheme = "HTTPS";
  req.Method = "GET";
  req.Domain = std::move(domain);
  // Everything put in QueryParams becomes part of the signed text, so callers add their own
  // parameters to this map before they sign.
  req.QueryParams["AccessKeyId"] = std::move(accessKeyId);
  req.QueryParams["Action"] = std::move(action);
  req.QueryParams["Format"] = "JSON";
  req.QueryParams["DurationSeconds"] = std::to_string(duration);
  req.QueryParams["SignatureVersion"] = "1.0";
  req.QueryParams["Version"] = std::string(kStsAPIVersion);
  req.QueryParams["Timestamp"] = utils::FormatISO8601(now);
  req.QueryParams["SignatureNonce"] = std::move(*nonce);
  return req;
}

// Adds the headers, builds the URL and sends.
base::Result<std::string> sendSigned(request::CommonRequest& req, const utils::Runtime& runtime) {
  // Headers are not part of the string to sign, so they can be set after the signature. BuildURL
  // must run after it, because the URL carries the Signature parameter from the same map.
  req.Headers["Host"] = req.Domain;
  // Asks for a body without content coding, since the reply text goes straight to the JSON parser.
  req.Headers["Accept-Encoding"] = "identity";
  req.URL = req.BuildURL();
  return doAction(req, runtime);
}

}  // namespace

// May write inAdvanceScale, so even this test needs mu_ held. With a lifetime of 3600 and a scale
// of 0 the threshold is 3420: keys fetched at second 1000 are due from second 4420 on. A lifetime
// of 0 gives a threshold of 0, which makes the keys due at once.
bool credentialUpdater::needUpdateCredential(int64_t nowUnix) {
  if (inAdvanceScale == 0) inAdvanceScale = 0.95;
  const auto threshold =
      static_cast<int64_t>(static_cast<double>(credentialExpiration) * inAdvanceScale);
  return nowUnix - lastUpdateTimestamp >= threshold;
}

sessionCredentialBase::sessionCredentialBase(Rule rule, double inAdvanceScale,
                                             std::optional<utils::Runtime> runtime,
                                             const base::Clock& clock)
    : rule_(rule), runtime_(runtime.value_or(utils::Runtime{})), clock_(clock) {
  // Zero stays until needUpdateCredential replaces it. The token-service kinds pass 0, and the
  // instance role turns a value outside the open range 0 to 1 into 0, so 1.5 ends up as 0.95.
  updater_.inAdvanceScale = inAdvanceScale;
}

int64_t sessionCredentialBase::nowUnix() const { return unixSeconds(clock_.Now()); }

// Tests freshness twice, before and after waiting for fetchMu_, so that fresh keys never wait for
// a running fetch and a finished one is not repeated.
base::Result<sessionCredential> sessionCredentialBase::currentKeys() {
  // Copies the keys while mu_ is held and releases it on return. It must not be called with mu_
  // already held, as the mutex is not recursive.
  auto fresh = [this]() -> std::optional<sessionCredential> {
    std::lock_guard lock(mu_);
    if (session_ && !updater_.needUpdateCredential(nowUnix())) return session_;
    return std::nullopt;
  };
  if (auto keys = fresh()) return *keys;

  std::lock_guard fetching(fetchMu_);
  // Another thread may have renewed the keys while this one waited for its turn.
  if (auto keys = fresh()) return *keys;
  // Runs without mu_: storeReply takes that mutex itself, and other threads need it for their
  // freshness test during the network exchange.
  base::Error err = updateCredential();

  std::lock_guard lock(mu_);
  // Relies on updateCredential returning success only after storeReply has filled session_.
  if (!err) return *session_;
  // Keys fetched with a lifetime of 3600 are due at 3420 seconds. If renewal fails 3500 seconds
  // after the fetch they are still served, as 3600 > 3500; at 3600 the error is returned. The keys
  // stay due, so the next getter tries again.
  if (rule_ == Rule::Fallback && session_ &&
      updater_.credentialExpiration > nowUnix() - updater_.lastUpdateTimestamp) {
    return *session_;
  }
  return base::Fail(err);
}

base::Result<std::string> sessionCredentialBase::GetAccessKeyId() {
  auto keys = currentKeys();
  if (!keys) return base::Fail(keys.error());
  // The result is this call's own copy, so moving a member out of it leaves session_ untouched.
  return std::move(keys->AccessKeyId);
}

base::Result<std::string> sessionCredentialBase::GetAccessKeySecret() {
  auto keys = currentKeys();
  if (!keys) return base::Fail(keys.error());
  return std::move(keys->AccessKeySecret);
}

// The key-pair kind overrides this getter and answers with an empty token without starting a
// fetch.
base::Result<std::string> sessionCredentialBase::GetSecurityToken() {
  auto keys = currentKeys();
  if (!keys) return base::Fail(keys.error());
  return std::move(keys->SecurityToken);
}

// Takes mu_ itself, so updateCredential must call it without holding that mutex. Keys and figures
// change under one lock, so no reader sees new keys with old figures.
base::Error sessionCredentialBase::storeReply(sessionCredential keys, std::string_view expiration) {
  auto expiry = utils::ParseISO8601(expiration);
  // Read once, after the reply has arrived, so that the fetch time and the lifetime share one
  // origin. An expiration 3600 seconds after this moment gives a lifetime of 3600.
  const int64_t now = nowUnix();
  std::lock_guard lock(mu_);
  updater_.lastUpdateTimestamp = now;
  // A time that does not parse leaves keys whose lifetime is already over: they are renewed at
  // the next use and never served by the fallback rule.
  updater_.credentialExpiration = expiry ? expiry->seconds - now : 0;
  session_ = std::move(keys);
  // After a parse error, currentKeys takes its failure path even though session_ was replaced. The
  // lifetime of 0 fails the fallback test too, as 0 > 0 is false when no second has passed.
  return expiry ? base::Error() : expiry.error();
}

// ---- instance role ----

QnbPVKRoleCredential::QnbPVKRoleCredential(std::string roleName, double inAdvanceScale,
                                           std::optional<utils::Runtime> runtime,
                                           const base::Clock& clock)
    : sessionCredentialBase(Rule::Fallback,
                            inAdvanceScale > 0 && inAdvanceScale < 1 ? inAdvanceScale : 0,
                            std::move(runtime), clock),
      RoleName(std::move(roleName)) {}

// The body of the reply is taken as the name exactly as doAction returns it. The request has
// limits of its own and does not use the credential's runtime().
base::Result<std::string> QnbPVKRoleCredential::getRoleName() {
  auto req = request::NewCommonRequest();
  req.Method = "GET";
  req.URL = securityCredURL;
  return doAction(req, utils::NewRuntime(1, 1, "", ""));
}

base::Error QnbPVKRoleCredential::updateCredential() {
  constexpr std::string_view kPrefix = "refresh Qnb sts token err";
  // A name once learnt is kept, even if the key request after it fails, so later renewals skip
  // this first exchange. An empty answer leaves RoleName empty and the next renewal asks again.
  if (RoleName.empty()) {
    auto name = getRoleName();
    if (!name) return base::Wrap(name.error(), std::string(kPrefix));
    RoleName = std::move(*name);
  }
  auto req = request::NewCommonRequest();
  req.Method = "GET";
  // The name is one path segment: escaped so that it cannot reach another path or a query.
  req.URL = securityCredURL + base::text::PathEscape(RoleName);
  auto body = doAction(req, runtime());
  if (!body) return base::Wrap(body.error(), std::string(kPrefix));

  std::string code, id, secret, token, expiration;
  auto record = parseRecord(*body);
  // A body that is not a usable record and a field of the wrong kind end in the same error, so
  // both get the same prefix below.
  base::Error err = record ? readTexts(*record, {{"Code", &code},
                                                 {"AccessKeyId", &id},
                                                 {"AccessKeySecret", &secret},
                                                 {"SecurityToken", &token},
                                                 {"Expiration", &expiration}})
                           : record.error();
  if (err) return base::Wrap(err, fmt::format("{}: Json Unmarshal fail", kPrefix));

  // Checked before the fields, so a refused request is reported as such and not as a list of empty
  // values. A missing Code stays empty and is refused here too.
  if (code != "Success") return base::Errorf("{}: Code is not Success", kPrefix);
  if (id.empty() || secret.empty() || token.empty() || expiration.empty()) {
    // The secret and the token go through SecretMark, while the id and the expiration appear as
    // received. Keep that split when adding a field.
    return base::Errorf(
        "{}: AccessKeyId: {}, AccessKeySecret: {}, SecurityToken: {}, Expiration: {}", kPrefix, id,
        utils::SecretMark(secret), utils::SecretMark(token), expiration);
  }
  return storeReply({std::move(id), std::move(secret), std::move(token)}, expiration);
}

// ---- assumed role ----

PVKRoleArnCredential::PVKRoleArnCredential(std::string accessKeyId, std::string accessKeySecret,
                                           std::string roleArn, std::string roleSessionName,
                                           std::string policy, int64_t roleSessionExpiration,
                                           std::optional<utils::Runtime> runtime,
                                           const base::Clock& clock)
    : sessionCredentialBase(Rule::Strict, 0, std::move(runtime), clock),
      AccessKeyId(std::move(accessKeyId)),
      AccessKeySecret(std::move(accessKeySecret)),
      RoleArn(std::move(roleArn)),
      RoleSessionName(std::move(roleSessionName)),
      RoleSessionExpiration(roleSessionExpiration),
      Policy(std::move(policy)) {}

base::Error PVKRoleArnCredential::updateCredential() {
  constexpr std::string_view kPrefix = "refresh RoleArn sts token err";
  auto duration = sessionDuration(
      RoleSessionExpiration,
      "[InvalidParam]:Assume Role session duration should be in the range of 15min - 1Hr");
  // Parameter errors return before anything is sent and without the refresh prefix, which marks
  // failures of the exchange or its reply.
  if (!duration) return duration.error();
  auto req = stsRequest(std::string(kStsEndpoint), "AssumeRole", AccessKeyId, *duration, now());
  if (!req) return req.error();
  req->QueryParams["RoleArn"] = RoleArn;
  // An empty policy is left out of the map altogether, and so out of the signed text as well.
  if (!Policy.empty()) req->QueryParams["Policy"] = Policy;
  req->QueryParams["RoleSessionName"] = RoleSessionName;
  req->QueryParams["SignatureMethod"] = "HMAC-SHA1";
  // Must be the last parameter set: the signature covers everything in the map at this point,
  // SignatureMethod included, but not itself. A parameter added later would be sent unsigned. The
  // HMAC key is the secret followed by "&".
  req->QueryParams["Signature"] = utils::ShaHmac1(req->BuildStringToSign(), AccessKeySecret + "&");

  auto body = sendSigned(*req, runtime());
  if (!body) return base::Wrap(body.error(), std::string(kPrefix));

  std::string id, secret, token, expiration;
  auto found = decodeNested(*body, "Credentials",
                            {{"AccessKeyId", &id},
                             {"AccessKeySecret", &secret},
                             {"SecurityToken", &token},
                             {"Expiration", &expiration}});
  if (!found) return base::Wrap(found.error(), fmt::format("{}: Json.Unmarshal fail", kPrefix));

  // A reply without the record is told apart from one whose record lacks some of its fields, which
  // the next check reports.
  if (!*found) return base::Errorf("{}: Credentials is empty", kPrefix);
  if (id.empty() || secret.empty() || token.empty() || expiration.empty()) {
    return base::Errorf(
        "{}: AccessKeyId: {}, AccessKeySecret: {}, SecurityToken: {}, Expiration: {}", kPrefix, id,
        utils::SecretMark(secret), utils::SecretMark(token), expiration);
  }
  return storeReply({std::move(id), std::move(secret), std::move(token)}, expiration);
}

// ---- key pair ----

RsaKeyPairCredential::RsaKeyPairCredential(std::string privateKey, std::string publicKeyId,
                                           int64_t sessionExpiration,
                                           std::optional<utils::Runtime> runtime,
                                           const base::Clock& clock)
    : sessionCredentialBase(Rule::Strict, 0, std::move(runtime), clock),
      PrivateKey(std::move(privateKey)),
      PublicKeyId(std::move(publicKeyId)),
      SessionExpiration(sessionExpiration) {}

base::Error RsaKeyPairCredential::updateCredential() {
  constexpr std::string_view kPrefix = "refresh KeyPair err";
  auto duration = sessionDuration(
      SessionExpiration,
      "[InvalidParam]:Key Pair session duration should be in the range of 15min - 1Hr");
  if (!duration) return duration.error();
  // A host set in the runtime replaces the standard endpoint for this kind; the assumed role uses
  // kStsEndpoint whatever its runtime says. The value also becomes the Host header in sendSigned.
  std::string domain = runtime().Host.empty() ? std::string(kStsEndpoint) : runtime().Host;
  auto req =
      stsRequest(std::move(domain), "GenerateSessionAccessKey", PublicKeyId, *duration, now());
  if (!req) return req.error();
  req->QueryParams["SignatureMethod"] = "SHA256withRSA";
  req->QueryParams["SignatureType"] = "PRIVATEKEY";
  // Signs the map as it stands, so the method and type parameters have to be in place first.
  // Unlike the HMAC step, signing can fail, and then no request is sent.
  auto signature = utils::Sha256WithRsa(req->BuildStringToSign(), PrivateKey);
  if (!signature) return signature.error();
  req->QueryParams["Signature"] = std::move(*signature);

  auto body = sendSigned(*req, runtime());
  if (!body) return base::Wrap(body.error(), std::string(kPrefix));

  std::string id, secret, expiration;
  auto found = decodeNested(*body, "SessionAccessKey",
                            {{"SessionAccessKeyId", &id},
                             {"SessionAccessKeySecret", &secret},
                             {"Expiration", &expiration}});
  if (!found) return base::Wrap(found.error(), fmt::format("{}: Json Unmarshal fail", kPrefix));

  if (!*found) return base::Errorf("{}: SessionAccessKey is empty", kPrefix);
  // No token is read or required here, unlike in the other two kinds.
  if (id.empty() || secret.empty() || expiration.empty()) {
    return base::Errorf("{}: SessionAccessKeyId: {}, SessionAccessKeySecret: {}, Expiration: {}",
                        kPrefix, id, utils::SecretMark(secret), expiration);
  }
  // The empty third member fills SecurityToken, since this kind's keys have none.
  return storeReply({std::move(id), std::move(secret), std::string()}, expiration);
}

// The three factories leave out the clock, so their credentials follow base::RealClock; a
// different clock has to go through the constructor.
std::shared_ptr<QnbPVKRoleCredential> newQnbPVKRoleCredential(
    std::string roleName, double inAdvanceScale, std::optional<utils::Runtime> runtime) {
  return std::make_shared<QnbPVKRoleCredential>(std::move(roleName), inAdvanceScale,
                                                std::move(runtime));
}

// Five strings stand side by side, so the compiler cannot notice a swap: keep their order equal to
// the constructor's.
std::shared_ptr<PVKRoleArnCredential> newPVKRoleArnCredential(
    std::string accessKeyId, std::string accessKeySecret, std::string roleArn,
    std::string roleSessionName, std::string policy, int64_t roleSessionExpiration,
    std::optional<utils::Runtime> runtime) {
  return std::make_shared<PVKRoleArnCredential>(
      std::move(accessKeyId), std::move(accessKeySecret), std::move(roleArn),
      std::move(roleSessionName), std::move(policy), roleSessionExpiration, std::move(runtime));
}

// The private key is not examined here; a key that cannot sign first shows up as an error from a
// getter that needs a fetch.
std::shared_ptr<RsaKeyPairCredential> newRsaKeyPairCredential(
    std::string privateKey, std::string publicKeyId, int64_t sessionExpiration,
    std::optional<utils::Runtime> runtime) {
  return std::make_shared<RsaKeyPairCredential>(std::move(privateKey), std::move(publicKeyId),
                                                sessionExpiration, std::move(runtime));
}

}  // namespace credentials
