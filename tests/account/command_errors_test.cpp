/*
 * Pins how an API error and the kind of request together choose the error a command returns, and
 * the JSON text that carries it. The inputs are built in memory, so neither a server nor a runtime
 * is needed. The first test walks a table through classify_api_error; the second fixes the code,
 * message and member order that callers receive.
 */
#include "account/command_errors.hpp"

#include <gtest/gtest.h>

namespace vorbellix::account::commands {
namespace {

using api::ApiError;
using E = AccountCommandError;

// Starts from an error that knows its status alone and lays code and reason over it; the message
// stays as the bare error has it.
ApiError status_of(int status, std::string code, std::optional<std::string> reason = std::nullopt) {
  ApiError e = api::bare_status_error(status);
  e.code = std::move(code);
  e.reason = std::move(reason);
  return e;
}

TEST(AccountCommandErrors, ClassificationByRequestKind) {
  struct Case {
    const char* name;
    AccountOp op;
    ApiError error;
    E want;
  };
  // The rows show an order of precedence. Status 429 wins over whatever the body says. A reason
  // then replaces the code: email_unverified with reason plan_limit ends as Server. Known texts
  // come before the request kind, so a 400 with rate_limited on the name is RateLimited and not
  // InvalidName. Last, the kind gives a status its meaning: 409 is DeletionPending for a deletion,
  // NotDeleting for undoing one and Server for the export. A 401 left after the renewal is Server,
  // not SignedOut.
  const std::vector<Case> cases = {
      {"no connection", AccountOp::UpdateMe, ApiError::unreachable("refused"), E::Offline},
      {"refused renewal", AccountOp::DeleteMe, ApiError::signed_out(), E::SignedOut},
      {"secret store", AccountOp::Other, ApiError::keychain(), E::Keychain},
      {"unreadable answer", AccountOp::UndeleteMe, ApiError::unexpected("eof"), E::Unexpected},
      {"429 beats the e-mail text", AccountOp::UpdateMe, status_of(429, "email_unverified"), E::RateLimited},
      {"429 with any body", AccountOp::Other, status_of(429, "429"), E::RateLimited},
      {"403 email_unverified", AccountOp::Other, status_of(403, "email_unverified"), E::EmailUnverified},
      {"the reason wins over the code", AccountOp::Other, status_of(403, "email_unverified", "plan_limit"), E::Server},
      {"reason email_unverified", AccountOp::DeleteMe, status_of(403, "forbidden", "email_unverified"), E::EmailUnverified},
      {"400 rate_limited on the name", AccountOp::UpdateMe, status_of(400, "rate_limited"), E::RateLimited},
      {"400 on the name", AccountOp::UpdateMe, status_of(400, "bad_request"), E::InvalidName},
      {"400 unreadable body on the name", AccountOp::UpdateMe, api::bare_status_error(400), E::InvalidName},
      {"500 on the name", AccountOp::UpdateMe, api::bare_status_error(500), E::Server},
      {"400 on the deletion", AccountOp::DeleteMe, status_of(400, "x"), E::EmailMismatch},
      {"409 on the deletion", AccountOp::DeleteMe, status_of(409, "x"), E::DeletionPending},
      {"409 on the undoing", AccountOp::UndeleteMe, status_of(409, "x"), E::NotDeleting},
      {"400 on the undoing", AccountOp::UndeleteMe, status_of(400, "x"), E::Server},
      {"409 on the export", AccountOp::Other, status_of(409, "x"), E::Server},
      {"401 after the renewal", AccountOp::UpdateMe, status_of(401, "unauthorized"), E::Server},
      {"401 after the renewal, deletion", AccountOp::DeleteMe, status_of(401, "unauthorized"), E::Server},
      {"feedback 413", AccountOp::Feedback, status_of(413, "image_type"), E::ImageTooLarge},
      {"feedback reason image_dimensions", AccountOp::Feedback, status_of(400, "image_type", "image_dimensions"), E::ImageDimensions},
      {"feedback reason image_too_large", AccountOp::Feedback, status_of(400, "x", "image_too_large"), E::ImageTooLarge},
      {"feedback code image_type", AccountOp::Feedback, status_of(400, "image_type"), E::ImageType},
      {"feedback code image_unreadable", AccountOp::Feedback, status_of(400, "image_unreadable"), E::ImageUnreadable},
      {"feedback other 400", AccountOp::Feedback, status_of(400, "too_long"), E::InvalidFeedback},
      {"feedback 500", AccountOp::Feedback, status_of(500, "x"), E::Server},
      {"texts compare with case", AccountOp::Other, status_of(403, "Email_Unverified"), E::Server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as codes, so a failing row prints words rather than enum values.
    EXPECT_EQ(error_code(classify_api_error(c.op, c.error)), error_code(c.want));
  }
}

TEST(AccountCommandErrors, JsonFormHasCodeThenMessageOnly) {
  const auto j = error_json(E::NotDeleting);
  ASSERT_EQ(j.size(), 2u);
  // The first member is checked because order is part of the form; a map that sorts its keys would
  // pass here too, as "code" sorts before "message".
  EXPECT_EQ(j.begin().key(), "code");
  EXPECT_EQ(j["code"], "not_deleting");
  EXPECT_EQ(j["message"], "The account is not being deleted.");
  EXPECT_EQ(error_text(E::Offline),
            "{\"code\":\"offline\",\"message\":\"Vorbellix could not reach the account server \xE2\x80\x94 check the connection and try again.\"}");
  // The domain comes from the shared constant, so a changed domain needs no edit here.
  EXPECT_EQ(error_message(E::EmailUnverified), "Confirm your e-mail on " + std::string(kAccountSiteDomain) + " first.");
}

}  // namespace
}  // namespace vorbellix::account::commands
