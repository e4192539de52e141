/*
 * Both checks look up the structured record behind an error and compare its fields; client errors
 * use the same record, marked by status -1.
 */
#include "logservice-sdk/jobs_test_support.h"

#include <gtest/gtest.h>

#include "logservice-sdk/errors.h"

namespace logservicesdk::testing {

void ExpectServiceError(const base::Error& err, int32_t httpCode, const std::string& code,
                        const std::string& message, const std::string& requestID) {
  const Error* e = AsServiceError(err);
  // Ends this helper alone, not the calling test; the lines below dereference e.
  ASSERT_NE(e, nullptr) << "not a service error: " << err.Text();
  EXPECT_EQ(e->HTTPCode, httpCode);
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Message, message);
  EXPECT_EQ(e->RequestID, requestID);
}

void ExpectClientError(const base::Error& err, const std::string& part) {
  const Error* e = AsServiceError(err);
  ASSERT_NE(e, nullptr) << "not a client error: " << err.Text();
  EXPECT_EQ(e->HTTPCode, -1);
  EXPECT_EQ(e->Code, "ClientError");
  // An empty part is found at position 0, so it matches every message.
  EXPECT_NE(e->Message.find(part), std::string::npos) << e->Message;
}

}  // namespace logservicesdk::testing
