/*
 * Turns failures of account commands into the code and sentence the page receives. A failed
 * service request first goes through classify_api_error, which picks an AccountCommandError from
 * the kind of failure, the status and the operation; other errors are chosen by the commands
 * themselves. error_json joins the code and the sentence, and error_text makes that object a
 * string. A new error value needs a case in both error_code and error_message.
 */
#include "account/command_errors.hpp"

#include <fmt/format.h>

namespace vorbellix::account::commands {

using E = AccountCommandError;

// The switch has no default, so compilers can warn about an enumerator without a case. The last
// return serves only values outside the enum.
std::string_view error_code(AccountCommandError e) {
  switch (e) {
    case E::Disabled: return "disabled";
    case E::Offline: return "offline";
    case E::SignedOut: return "signed_out";
    case E::Keychain: return "keychain";
    case E::Unexpected: return "unexpected";
    case E::Server: return "server";
    case E::RateLimited: return "rate_limited";
    case E::Browser: return "browser";
    case E::EmailUnverified: return "email_unverified";
    case E::InvalidName: return "invalid_name";
    case E::EmailMismatch: return "email_mismatch";
    case E::DeletionPending: return "deletion_pending";
    case E::NotDeleting: return "not_deleting";
    case E::AvatarType: return "avatar_type";
    case E::AvatarTooLarge: return "avatar_too_large";
    case E::AvatarUnreadable: return "avatar_unreadable";
    case E::InvalidFeedback: return "invalid_feedback";
    case E::ImageType: return "image_type";
    case E::ImageTooLarge: return "image_too_large";
    case E::ImageDimensions: return "image_dimensions";
    case E::ImageUnreadable: return "image_unreadable";
  }
  return "unexpected";
}

std::string error_message(AccountCommandError e) {
  switch (e) {
    case E::Disabled: return "Accounts are not turned on.";
    case E::Offline: return "Vorbellix could not reach the account server \xE2\x80\x94 check the connection and try again.";
    case E::SignedOut: return "Sign in to Vorbellix first.";
    case E::Keychain: return "The keyring did not hand over this computer's session \xE2\x80\x94 try again and choose Allow.";
    case E::Unexpected: return "The account server gave an answer Vorbellix could not read.";
    case E::Server: return "The account server could not do this right now \xE2\x80\x94 try again later.";
    case E::RateLimited: return "Too many tries \xE2\x80\x94 wait a minute and try again.";
    case E::Browser: return "The browser could not be opened.";
    case E::EmailUnverified: return fmt::format("Confirm your e-mail on {} first.", kAccountSiteDomain);
    case E::InvalidName: return "A name is 1 to 100 characters.";
    case E::EmailMismatch: return "The e-mail does not match the account.";
    case E::DeletionPending: return "The account is already being deleted.";
    case E::NotDeleting: return "The account is not being deleted.";
    case E::AvatarType: return "The photo must be a PNG, JPEG or WebP image.";
    case E::AvatarTooLarge: return "The photo is larger than 5 MB.";
    case E::AvatarUnreadable: return "The photo could not be read.";
    case E::InvalidFeedback: return "The message could not be sent as written \xE2\x80\x94 check it and try again.";
    case E::ImageType: return "The image must be a PNG, JPEG, WebP or GIF.";
    case E::ImageTooLarge: return "The image is larger than 5 MB.";
    case E::ImageDimensions: return "The image is too small or too large: 16 to 8192 pixels a side.";
    case E::ImageUnreadable: return "The image could not be read.";
  }
  return {};
}

core::json::OrderedJson error_json(AccountCommandError e) {
  core::json::OrderedJson o = core::json::OrderedJson::object();
  o["code"] = std::string(error_code(e));
  o["message"] = error_message(e);
  return o;
}

std::string error_text(AccountCommandError e) { return core::json::compact(error_json(e)); }

// Decides from the general to the specific: first failures without a usable answer, then causes
// that mean the same for every request, then the status as read by the operation. The avatar
// errors, Disabled and Browser never come from here.
AccountCommandError classify_api_error(AccountOp op, api::ApiError error) {
  using Kind = api::ApiError::Kind;
  switch (error.kind) {
    case Kind::Unreachable: return E::Offline;
    case Kind::SignedOut: return E::SignedOut;
    case Kind::Keychain: return E::Keychain;
    case Kind::Unexpected: return E::Unexpected;
    case Kind::Status: break;
  }
  // The reason, when present, is preferred as the more specific text, and the code is ignored
  // then.
  const std::string& matched = error.reason ? *error.reason : error.code;
  const int status = error.status;
  // Stands before the switch on the operation so that a rate limit is never read as a plain server
  // error. The same limit is recognised by its text under any other status.
  if (status == 429) return E::RateLimited;
  if (matched == "email_unverified") return E::EmailUnverified;
  if (matched == "rate_limited") return E::RateLimited;
  switch (op) {
    case AccountOp::UpdateMe: return status == 400 ? E::InvalidName : E::Server;
    // One status has a different meaning for each request: 409 says here that deletion is already
    // pending, but for UndeleteMe that there is none to cancel. Likewise 400 means a bad name for
    // UpdateMe and a wrong e-mail here.
    case AccountOp::DeleteMe:
      if (status == 400) return E::EmailMismatch;
      return status == 409 ? E::DeletionPending : E::Server;
    case AccountOp::UndeleteMe: return status == 409 ? E::NotDeleting : E::Server;
    case AccountOp::Feedback:
      // A 413 counts as an oversized image whatever the text says. The image reasons are read only
      // under 400, so "image_type" with status 500 stays a server error, and a 400 with an unknown
      // reason is blamed on the message itself.
      if (status == 413) return E::ImageTooLarge;
      if (status != 400) return E::Server;
      if (matched == "image_type") return E::ImageType;
      if (matched == "image_too_large") return E::ImageTooLarge;
      if (matched == "image_dimensions") return E::ImageDimensions;
      if (matched == "image_unreadable") return E::ImageUnreadable;
      return E::InvalidFeedback;
    case AccountOp::Other: return E::Server;
  }
  return E::Server;
}

}  // namespace vorbellix::account::commands
